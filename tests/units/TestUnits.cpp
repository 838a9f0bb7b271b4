// The test units described in TestUnits.h.
#include "TestUnits.h"
#include "TestViews.h"

#include <Platform/AVAudioUnit.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The status a failing render returns unless SORVANE_TEST_RENDER_FAIL_STATUS replaces it.
constexpr OSStatus kDefaultRenderFailure = kAudioUnitErr_CannotDoInCurrentContext;

// Which parameter tree makeParameters builds for a unit.
enum class ParameterSet { Default, None, Addresses, NonFinite };
// How a unit answers fullState and setFullState.
enum class StateKind { Stores, None, RejectsWithReason, RejectsWithoutReason, Unserialisable };

// The defaults describe the plain recording unit. Each registration below changes only the fields
// it names, through designated initialisers.
struct Behaviour {
    bool takesMIDI = true;
    // This is a block index counted from the last successful allocation, because allocation resets
    // blocksRendered_.
    long failFromBlock = -1; // -1: renders never fail
    bool allocationFails = false;
    bool allocationGivesError = true;
    bool hasOutputBus = true;
    bool refusesFormats = false;
    ParameterSet parameters = ParameterSet::Default;
    StateKind state = StateKind::Stores;
    TestViewKind view = TestViewKind::Platform;
};

// None gives no tree at all. Addresses repeats address 7 and uses addresses past 32 bits, up to
// UINT64_MAX. NonFinite gives NaN and infinite initial values. Both of those sets share the range
// -1000 to 1000.
AUParameterTreePtr makeParameters(ParameterSet set) {
    const auto parameter = [](const char* identifier, AUParameterAddress address, AUValue value) {
        return AUParameterTree::createParameterWithIdentifier(identifier, identifier, address, -1000.0f, 1000.0f,
                                                              kAudioUnitParameterUnit_Generic, value);
    };
    constexpr AUValue kInfinity = std::numeric_limits<AUValue>::infinity();
    switch (set) {
    case ParameterSet::None: return nullptr;
    case ParameterSet::Default:
        return AUParameterTree::createTreeWithChildren(
            {AUParameterTree::createParameterWithIdentifier("level", "Level", 0, 0.0f, 1.0f,
                                                            kAudioUnitParameterUnit_LinearGain, 0.5f),
             AUParameterTree::createParameterWithIdentifier("detune", "Detune", 1, -100.0f, 100.0f,
                                                            kAudioUnitParameterUnit_Cents, 0.0f)});
    case ParameterSet::Addresses:
        return AUParameterTree::createTreeWithChildren({parameter("zero", 0, 1.5f),
                                                        parameter("twoToThe32", 4294967296ULL, 2.5f),
                                                        parameter("sevenFirst", 7, 3.0f),
                                                        parameter("sevenSecond", 7, 4.0f),
                                                        parameter("largest", UINT64_MAX, 5.0f)});
    case ParameterSet::NonFinite:
        return AUParameterTree::createTreeWithChildren({parameter("nan", 0, std::numeric_limits<AUValue>::quiet_NaN()),
                                                        parameter("infinity", 1, kInfinity),
                                                        parameter("negativeInfinity", 2, -kInfinity),
                                                        parameter("finite", 3, 0.25f)});
    }
    // Reached only for a value outside the enumerators.
    return nullptr;
}

// Reads the four-character code from its high byte down and stops at the first zero byte. For
// example, 0x7A000000 gives a one-character string, and a code whose top byte is zero gives an
// empty string.
std::string codeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xFF);
        if (c == '\0') break;
        text += c;
    }
    return text;
}

// A unit that appends one text line per event to the log file at recordPath_, so tests can check
// which calls arrived and in what order. Its Behaviour decides which calls fail or are refused.
class RecordingUnit : public AUAudioUnit {
public:
    explicit RecordingUnit(Behaviour behaviour) : behaviour_(behaviour) {}

    // Reads the environment once, at instantiation. It builds a 44.1 kHz stereo output bus unless
    // the behaviour has none. It stores "type/subtype/manufacturer" and version 1 as the starting
    // state. If the base init or the bus fails, it returns false with outError as those calls left
    // it.
    bool initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                      NSErrorPtr* outError) override {
        if (!AUAudioUnit::initWithComponentDescription(description, options, outError)) return false;
        if (const char* path = std::getenv("SORVANE_TEST_UNIT_LOG")) recordPath_ = path;
        // std::atol turns a non-numeric value into 0.
        if (const char* status = std::getenv("SORVANE_TEST_RENDER_FAIL_STATUS")) failStatus_ = OSStatus(std::atol(status));
        if (behaviour_.hasOutputBus) {
            auto bus = AUAudioUnitBus::initWithFormat(AVAudioFormat::initStandardFormatWithSampleRate(44100.0, 2), outError);
            if (!bus) return false;
            outputs_ = std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeOutput,
                                                             std::vector<AUAudioUnitBusPtr>{bus});
        }
        // Assembles the identifier stored in the state and in the instantiate line.
        const std::string identifier = codeText(description.componentType) + "/" +
                                       codeText(description.componentSubType) + "/" +
                                       codeText(description.componentManufacturer);
        parameters_ = makeParameters(behaviour_.parameters);
        state_.emplace("identifier", identifier);
        state_.emplace("version", 1);
        // Only this kind adds a foreign object to the state it reports.
        if (behaviour_.state == StateKind::Unserialisable)
            state_.emplace("soundBank", PropertyList::ForeignObject{"NSURL"});
        record("instantiate %s", identifier.c_str());
        return true;
    }

    AUParameterTreePtr parameterTree() override { return parameters_; }

    // None reports no state at all. Every other kind returns a copy taken under stateMutex_,
    // because setFullState may replace state_ at the same moment.
    std::optional<PropertyList::Dictionary> fullState() override {
        if (behaviour_.state == StateKind::None) return std::nullopt;
        std::lock_guard lock(stateMutex_);
        return state_;
    }

    // Logs the entry count, and 0 for the rejecting kinds, before throwing, so the log shows the
    // attempt even when it fails. The two rejecting kinds differ only in whether the exception
    // carries a reason. None accepts the state and drops it.
    void setFullState(const PropertyList::Dictionary& state) override {
        const bool rejects = behaviour_.state == StateKind::RejectsWithReason ||
                             behaviour_.state == StateKind::RejectsWithoutReason;
        record("fullstate %zu %d", state.size(), rejects ? 0 : 1);
        if (behaviour_.state == StateKind::RejectsWithReason)
            throw NSException(NSInvalidArgumentException, "Test unit rejects every state");
        if (rejects) throw NSException(NSInternalInconsistencyException, std::nullopt);
        if (behaviour_.state == StateKind::None) return;
        std::lock_guard lock(stateMutex_);
        state_ = state;
    }

    // Without a bus of its own, the unit reports whatever the base class gives.
    AUAudioUnitBusArrayPtr outputBusses() override { return outputs_ ? outputs_ : AUAudioUnit::outputBusses(); }

    // Refuses formats that are non-standard or have more than two channels, and every format when
    // refusesFormats is set. Only accepted formats are logged.
    bool shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus*) override {
        if (behaviour_.refusesFormats || !format->isStandard() || format->channelCount() > 2) return false;
        record("format %g %u %d", format->sampleRate(), format->channelCount(), format->isInterleaved() ? 1 : 0);
        return true;
    }

    // The failing kinds log "allocate 0" and set outError only when allocationGivesError is set
    // and the caller passed a place for it. On success, the block counter is reset so
    // failFromBlock counts from this allocation.
    bool allocateRenderResourcesAndReturnError(NSErrorPtr* outError) override {
        if (behaviour_.allocationFails) {
            record("allocate 0");
            if (behaviour_.allocationGivesError && outError)
                *outError = makeError(NSOSStatusErrorDomain, kAudioUnitErr_FailedInitialization,
                                      "Test unit cannot allocate render resources");
            return false;
        }
        if (!AUAudioUnit::allocateRenderResourcesAndReturnError(outError)) return false;
        blocksRendered_ = 0;
        record("allocate 1");
        return true;
    }

    void deallocateRenderResources() override {
        record("deallocate");
        AUAudioUnit::deallocateRenderResources();
    }

    // Captures this, so the block must not outlive the unit. The timestamp's sample time is
    // rounded to the nearest whole sample to give the block start.
    AUInternalRenderBlock internalRenderBlock() override {
        return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frames, NSInteger,
                      AudioBufferList* output, const AURenderEvent* events,
                      const AURenderPullInputBlock*) -> AUAudioUnitStatus {
            return render(AUEventSampleTime(std::llround(timestamp->mSampleTime)), frames, output, events);
        };
    }

    // The record-path property switches the log file at once. Null data clears the path, which
    // stops logging. Every other property is logged and accepted.
    OSStatus setProperty(uint32_t propertyID, uint32_t scope, uint32_t element, const void* data,
                         uint32_t dataSize) override {
        if (propertyID == kTestUnitProperty_RecordPath) {
            std::lock_guard lock(recordMutex_);
            recordPath_ = data ? std::string(static_cast<const char*>(data), dataSize) : std::string();
            return noErr;
        }
        record("property %u %u %u %u", propertyID, scope, element, dataSize);
        return noErr;
    }

    // Each view-related method delegates to the helpers keyed by behaviour_.view.
    bool respondsToRequestViewController() const override { return answersViewRequests(behaviour_.view); }

    void requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) override {
        if (handler) answerViewRequest(behaviour_.view, std::move(handler));
    }

    // Only the CocoaUI property is answered from the view kind, and it is reported as read-only.
    // Every other property goes to the base class.
    OSStatus getPropertyInfo(uint32_t propertyID, uint32_t scope, uint32_t element, uint32_t* outDataSize,
                             bool* outWritable) override {
        if (propertyID != kAudioUnitProperty_CocoaUI)
            return AUAudioUnit::getPropertyInfo(propertyID, scope, element, outDataSize, outWritable);
        if (outWritable) *outWritable = false;
        return cocoaViewInfoSize(behaviour_.view, outDataSize);
    }

    OSStatus getProperty(uint32_t propertyID, uint32_t scope, uint32_t element, void* outData,
                         uint32_t* ioDataSize) override {
        if (propertyID != kAudioUnitProperty_CocoaUI)
            return AUAudioUnit::getProperty(propertyID, scope, element, outData, ioDataSize);
        return cocoaViewInfo(behaviour_.view, outData, ioDataSize);
    }

    // Logs the raw MIDI bytes and offset, then lets the base class handle the event.
    OSStatus musicDeviceMIDIEvent(uint32_t status, uint32_t data1, uint32_t data2, uint32_t offset) override {
        record("musicdevice %u %u %u %u", status, data1, data2, offset);
        return AUAudioUnit::musicDeviceMIDIEvent(status, data1, data2, offset);
    }

protected:
    // The base class asks this to learn whether the unit takes MIDI; NoMIDIUnit answers false.
    bool acceptsMIDI() const override { return behaviour_.takesMIDI; }

private:
    // The counter advances even on a failing block, so failing starts at block failFromBlock and
    // every later block fails too. Otherwise it logs each MIDI event and writes a ramp into each
    // output buffer. For example, with a block start of 200, frame 5 gets (205 % 100) / 1000 =
    // 0.005.
    AUAudioUnitStatus render(AUEventSampleTime blockStart, AUAudioFrameCount frames, AudioBufferList* output,
                             const AURenderEvent* events) {
        const long block = blocksRendered_++;
        if (behaviour_.failFromBlock >= 0 && block >= behaviour_.failFromBlock) {
            record("fail %lld %u %d", (long long)blockStart, frames, failStatus_);
            return failStatus_;
        }
        // Events form a linked list through head.next, and non-MIDI events are skipped.
        for (const AURenderEvent* event = events; event; event = event->head.next) {
            if (event->head.eventType != AURenderEventMIDI) continue;
            const AUMIDIEvent& midi = event->MIDI;
            record("midi %lld %lld %u %u %u", (long long)midi.eventSampleTime, (long long)blockStart, midi.data[0],
                   midi.data[1], midi.data[2]);
        }
        for (uint32_t b = 0; b < output->mNumberBuffers; ++b) {
            auto* samples = static_cast<float*>(output->mBuffers[b].mData);
            // A buffer with no data pointer is left as it is.
            if (!samples) continue;
            for (uint32_t i = 0; i < frames; ++i)
                samples[i] = float((blockStart + AUEventSampleTime(i)) % 100) / 1000.0f;
        }
        record("block %lld %u", (long long)blockStart, frames);
        return noErr;
    }

    // Formats at most 254 characters and adds a newline. For example, a 300-character message is
    // cut to 254 characters, the newline goes at index 254, and 255 bytes are written. The file is
    // opened in append mode for each line under recordMutex_, so lines from one process never
    // interleave.
    void record(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[256];
        va_list args;
        va_start(args, format);
        int length = vsnprintf(line, sizeof line - 1, format, args);
        va_end(args);
        // A formatting error writes nothing.
        if (length < 0) return;
        length = std::min<int>(length, int(sizeof line) - 2);
        line[length++] = '\n';
        std::lock_guard lock(recordMutex_);
        // An empty path, whether never set or cleared through the property, turns logging off.
        if (recordPath_.empty()) return;
        const int fd = ::open(recordPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t written = ::write(fd, line, size_t(length));
        ::close(fd);
    }

    Behaviour behaviour_;
    // Stays null when the behaviour has no output bus.
    AUAudioUnitBusArrayPtr outputs_;
    OSStatus failStatus_ = kDefaultRenderFailure;
    // Written only by render and by allocation.
    long blocksRendered_ = 0;
    // Guards recordPath_ and each write to the log, because setProperty may change the path while
    // the render thread is logging.
    std::mutex recordMutex_;
    std::string recordPath_;
    AUParameterTreePtr parameters_;
    // Guards state_ between fullState and setFullState.
    std::mutex stateMutex_;
    PropertyList::Dictionary state_;
};

// Every test unit is a music device from kTestUnitManufacturer, and units differ only in subtype.
AudioComponentDescription instrument(uint32_t subtype) {
    AudioComponentDescription description{};
    description.componentType = kAudioUnitType_MusicDevice;
    description.componentSubType = subtype;
    description.componentManufacturer = kTestUnitManufacturer;
    return description;
}

// A factory that builds a RecordingUnit with this behaviour. It returns null, with outError as
// init left it, when instantiation fails.
AUAudioUnitFactoryFunction recordingFactory(Behaviour behaviour) {
    return [behaviour](const AudioComponentDescription& description, uint32_t options,
                       NSErrorPtr* outError) -> AUAudioUnitPtr {
        auto unit = std::make_shared<RecordingUnit>(behaviour);
        if (!unit->initWithComponentDescription(description, options, outError)) return nullptr;
        return unit;
    };
}

// The subtype is a four-character literal (five bytes with its terminator) turned into a code by
// fourCC. The manufacturer name is always "Sorvane Tests".
void install(const char (&subtype)[5], const char* name, Behaviour behaviour, bool hasHandle = true) {
    AudioComponentRegister(instrument(fourCC(subtype)), name, "Sorvane Tests", recordingFactory(behaviour), hasHandle);
}

} // namespace

// Exported so the host can find it by name. It registers every test unit, one per behaviour under
// test.
extern "C" __attribute__((visibility("default"))) void AUComponentModuleRegister() {
    install("rec ", "RecordingUnit", {});
    install("nomi", "NoMIDIUnit", {.takesMIDI = false});
    install("rfl0", "RenderFailsAt0", {.failFromBlock = 0});
    install("rfl3", "RenderFailsAt3", {.failFromBlock = 3});
    // One factory sets an error with domain com.sorvane.TestUnits and code 77. The other, below
    // it, returns null without setting any error.
    AudioComponentRegister(instrument(fourCC("ierr")), "InstantiateError", "Sorvane Tests",
                           [](const AudioComponentDescription&, uint32_t, NSErrorPtr* outError) -> AUAudioUnitPtr {
                               if (outError) *outError = makeError("com.sorvane.TestUnits", 77, "Test unit refused to instantiate");
                               return nullptr;
                           });
    AudioComponentRegister(instrument(fourCC("inil")), "InstantiateNil", "Sorvane Tests",
                           [](const AudioComponentDescription&, uint32_t, NSErrorPtr*) -> AUAudioUnitPtr { return nullptr; });
    install("aerr", "AllocateError", {.allocationFails = true});
    install("anil", "AllocateNil", {.allocationFails = true, .allocationGivesError = false});
    install("nohd", "NoHandleUnit", {}, false);
    install("nobs", "NoBusUnit", {.hasOutputBus = false});
    install("frmt", "FormatRefusingUnit", {.refusesFormats = true});
    // The same description is registered twice on purpose.
    install("dupl", "DuplicateUnit", {});
    install("dupl", "DuplicateUnit", {});
    // The subtype's lower three bytes are zero, so codeText turns it into a one-character name.
    AudioComponentRegister(instrument(0x7A000000), "ZeroByteUnit", "Sorvane Tests", recordingFactory({}));
    // Registered with no name and no manufacturer.
    AudioComponentRegister(instrument(fourCC("anon")), std::nullopt, std::nullopt, recordingFactory({}));
    install("nopa", "NoParameterUnit", {.parameters = ParameterSet::None});
    install("nost", "NoStateUnit", {.state = StateKind::None});
    install("addr", "AddressUnit", {.parameters = ParameterSet::Addresses});
    install("nanv", "NonFiniteUnit", {.parameters = ParameterSet::NonFinite});
    install("rjrs", "RejectsStateWithReason", {.state = StateKind::RejectsWithReason});
    install("rjnr", "RejectsStateWithoutReason", {.state = StateKind::RejectsWithoutReason});
    install("unsr", "UnserialisableState", {.state = StateKind::Unserialisable});
    install("vlat", "LateViewUnit", {.view = TestViewKind::Late});
    install("vnvr", "SilentViewUnit", {.view = TestViewKind::Never});
    install("vnil", "NilViewUnit", {.view = TestViewKind::Nil});
    install("vold", "NoViewRequestUnit", {.view = TestViewKind::NoRequest});
    install("vpre", "PreferredSizeUnit", {.view = TestViewKind::PreferredSize});
    install("vfit", "FittingSizeUnit", {.view = TestViewKind::FittingSize});
    install("vfrm", "FrameSizeUnit", {.view = TestViewKind::FrameSize});
    install("vnsz", "NoSizeUnit", {.view = TestViewKind::NoSize});
    install("vgrw", "GrowingViewUnit", {.view = TestViewKind::Growing});
    install("vnov", "ViewlessControllerUnit", {.view = TestViewKind::Viewless});
    install("vleg", "LegacyViewUnit", {.view = TestViewKind::Legacy});
    install("vlgn", "LegacyNotAViewUnit", {.view = TestViewKind::LegacyNotAView});
    // Uses the same legacy view as LegacyViewUnit but is installed with hasHandle false.
    install("vnoh", "LegacyWithoutHandleUnit", {.view = TestViewKind::Legacy}, false);
    install("vxer", "WindowErrorUnit", {.view = TestViewKind::WindowError});
}
