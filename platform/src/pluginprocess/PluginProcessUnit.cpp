/*
 * Presents a plugin running in a separate process to the host as an audio unit. instantiateLV2
 * checks the settings, makes the shared block and a socket pair, has the supervisor launch the
 * process, and initWithComponentDescription asks it to instantiate the plugin and adopts the
 * parameters it describes. Control operations (allocate, state, editor, quit) go through request
 * as one message and one reply on the control socket under controlMutex_. Rendering uses the
 * shared block instead: it writes a request sequence, wakes the process only if it sleeps, and
 * spins or sleeps on the answer word. A timed-out, broken or garbled exchange ends the process,
 * and later calls return its recorded failure.
 */
#include "PluginProcessUnit.h"

#include "PluginProcessEditorModel.h"
#include "PluginProcessSettings.h"
#include "PluginProcessSupervisor.h"
#include "lv2/host/LV2World.h"

#include <Platform/NSException.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace msg = pluginprocessmessage;
using Clock = std::chrono::steady_clock;

namespace {

// Used for the initial output bus and the instantiate request; allocate later sends the bus's
// actual format.
constexpr double kDefaultSampleRate = 44100.0;
// The longest gap between blocks taken for a steady pace (a stream played
// in time in blocks of 4096 frames at 44.1 kHz comes every 93 ms).
constexpr auto kLongestPacedGap = std::chrono::milliseconds(100);
constexpr AVAudioChannelCount kDefaultChannels = 2;

NSErrorPtr notPermitted(std::string description) {
    return makeError(NSOSStatusErrorDomain, kAudioComponentErr_NotPermitted, std::move(description));
}

// Turns a four-character code into text, most significant byte first, dropping zero bytes:
// 0x61626300 becomes "abc".
std::string codeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xFF);
        if (c) text += c;
    }
    return text;
}

// Gives type/subtype/manufacturer, used as the process's label until setContextName replaces it.
std::string identifierOf(const AudioComponentDescription& description) {
    return codeText(description.componentType) + "/" + codeText(description.componentSubType) + "/" +
           codeText(description.componentManufacturer);
}

// An error as the process sent it: {domain, code, description}.
NSErrorPtr errorFrom(const PropertyList::Dictionary& reply) {
    // A reply without an error dictionary means success; missing fields fall back to the OSStatus
    // domain, a failed-initialization code and an empty description.
    const PropertyList* error = msg::member(reply, "error");
    if (!error || !error->dictionary()) return nullptr;
    const auto& fields = *error->dictionary();
    return makeError(msg::text(fields, "domain").value_or(NSOSStatusErrorDomain),
                     long(msg::number(fields, "code").value_or(kAudioUnitErr_FailedInitialization)),
                     msg::text(fields, "description").value_or(""));
}

// The bundles the plugin needs, as the host's world knows them; none when it
// does not know the plugin (the process then loads every bundle).
PropertyList::Array bundlesOf(const std::string& pluginURI) {
    LV2World& world = LV2World::shared();
    PropertyList::Array bundles;
    for (std::string& bundle : world.bundlesOf(world.pluginWithURI(pluginURI.c_str())))
        bundles.emplace_back(std::move(bundle));
    return bundles;
}

// Compares bit patterns, so a NaN equals itself while 0.0 and -0.0 differ; render sends a value
// only when its bits change, so a NaN is sent once and not again every block.
bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Each flag is its own static, so each message is logged once for the life of the host.
void logOnce(std::once_flag& flag, const std::string& line) {
    std::call_once(flag, [&] { NSLog("%s", line.c_str()); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Instantiation

std::shared_ptr<PluginProcessUnit> PluginProcessUnit::instantiateLV2(const std::string& pluginURI,
                                                                     const AudioComponentDescription& description,
                                                                     uint32_t options, NSErrorPtr* outError) {
    auto refuse = [&](std::string why) -> std::shared_ptr<PluginProcessUnit> {
        if (outError) *outError = notPermitted(std::move(why));
        return nullptr;
    };
    const PluginProcessSettings& settings = PluginProcessSettings::current();
    if (settings.program.empty())
        return refuse("Out-of-process instantiation is turned off (SORVANE_PLUGIN_PROCESS=none)");
    // Checked here so that a missing or non-executable program is refused with a clear reason
    // rather than a spawn error.
    if (::access(settings.program.c_str(), X_OK) != 0)
        return refuse("The plugin process program " + settings.program +
                      (errno == ENOENT ? " is missing" : std::string(" cannot be run: ") + std::strerror(errno)));

    bool locked = false;
    std::string why;
    // create reports through locked whether the pages could be locked in memory; an unlocked block
    // is still used, with the limit logged once.
    PluginProcessBlockMapping block = PluginProcessBlockMapping::create(&locked, &why);
    if (!block) return refuse("The plugin process's shared memory cannot be made: " + why);
    if (!locked) {
        static std::once_flag said;
        logOnce(said, "[PluginProcess] The shared memory of plugin processes cannot be locked (the limit on "
                      "locked memory is too low); it stays unlocked");
    }
    int ends[2];
    // One end becomes the process's descriptor 3, the other the host's control socket held by the
    // process object; both are close-on-exec, and the supervisor maps the process end explicitly.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return refuse(std::string("The plugin process cannot be started: ") + std::strerror(errno));
    OwnedFd hostEnd(ends[0]), processEnd(ends[1]);

    const std::vector<std::string> arguments = {
        "--parent-pid", std::to_string(::getpid()),
        "--network", settings.isolateNetwork ? "isolated" : "shared",
        "--memory-limit", std::to_string(settings.memoryLimitBytes),
    };
    auto process = PluginProcessSupervisor::shared().launch(settings.program, arguments, std::move(processEnd),
                                                            std::move(hostEnd), identifierOf(description), &why);
    if (!process) return refuse("The plugin process cannot be started: " + why);
    process->attachBlock(std::move(block));

    auto unit = std::make_shared<PluginProcessUnit>(std::move(process), pluginURI);
    // On failure unit is released here, and its destructor's end asks the process to quit or stops
    // it.
    if (!unit->initWithComponentDescription(description, options, outError)) return nullptr;
    return unit;
}

PluginProcessUnit::PluginProcessUnit(std::shared_ptr<PluginProcess> process, std::string pluginURI)
    : process_(std::move(process)), pluginURI_(std::move(pluginURI)) {}

PluginProcessUnit::~PluginProcessUnit() { end(); }

bool PluginProcessUnit::initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                                     NSErrorPtr* outError) {
    if (!AUAudioUnit::initWithComponentDescription(description, options, outError)) return false;
    auto bus = AUAudioUnitBus::initWithFormat(
        AVAudioFormat::initStandardFormatWithSampleRate(kDefaultSampleRate, kDefaultChannels), outError);
    if (!bus) return false;
    outputs_ = std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeOutput, std::vector<AUAudioUnitBusPtr>{bus});

    // The block's descriptor rides along with this instantiate request, so the process maps the
    // same memory the host writes into.
    PropertyList::Dictionary message{{"op", "instantiate"}, {"uri", pluginURI_}, {"sampleRate", kDefaultSampleRate}};
    // The process loads only the bundles this plugin needs, not every
    // installed one (much of its start-up otherwise).
    if (auto bundles = bundlesOf(pluginURI_); !bundles.empty()) message["bundles"] = PropertyList(std::move(bundles));
    const auto reply = request(message, PluginProcessSettings::current().loadTimeout, process_->blockFd());
    // No reply means the process failed or was stopped, and its recorded failure becomes the
    // error.
    NSErrorPtr error = reply ? errorFrom(*reply) : process_->failure();
    if (!error && reply && !adoptDescription(*reply))
        error = makeError(NSOSStatusErrorDomain, kAudioUnitErr_FailedInitialization,
                          "The plugin process described the plugin in a way this host cannot read");
    if (error) {
        if (outError) *outError = error;
        return false;
    }
    return true;
}

// A parameters member that is not an array, or an entry that is not a dictionary or lacks a
// numeric address, fails the whole description; other fields default to empty or zero. The
// address's integer form is preferred when present over the general number. Absent parameters give
// an empty tree.
bool PluginProcessUnit::adoptDescription(const PropertyList::Dictionary& reply) {
    acceptsMIDI_ = msg::flag(reply, "midi");
    if (auto network = msg::text(reply, "network"); network && !network->empty()) {
        static std::once_flag said;
        logOnce(said, "[PluginProcess] Plugin processes share the host's network: " + *network);
    }
    std::vector<AUParameterPtr> parameters;
    if (const PropertyList* list = msg::member(reply, "parameters")) {
        if (!list->array()) return false;
        for (const PropertyList& entry : *list->array()) {
            if (!entry.dictionary()) return false;
            const auto& p = *entry.dictionary();
            const auto address = msg::number(p, "address");
            if (!address) return false;
            const PropertyList* exactAddress = msg::member(p, "address");
            const AUParameterAddress addressValue =
                exactAddress->integer() ? AUParameterAddress(*exactAddress->integer()) : AUParameterAddress(*address);
            parameters.push_back(AUParameterTree::createParameterWithIdentifier(
                msg::text(p, "identifier").value_or(""), msg::text(p, "name").value_or(""), addressValue,
                AUValue(msg::number(p, "min").value_or(0)), AUValue(msg::number(p, "max").value_or(0)),
                AudioUnitParameterUnit(msg::number(p, "unit").value_or(0)),
                AUValue(msg::number(p, "value").value_or(0))));
        }
    }
    // sentValues_ is indexed in the same order as tree_->allParameters(), which render,
    // adoptValues and adoptEditorValue rely on; seeding it with the initial values means render
    // sends nothing until a value changes.
    parameterCount_ = parameters.size();
    sentValues_ = std::make_unique<std::atomic<float>[]>(parameterCount_);
    for (size_t i = 0; i < parameterCount_; ++i) sentValues_[i].store(parameters[i]->value());
    tree_ = AUParameterTree::createTreeWithChildren(std::move(parameters));
    return true;
}

// Values the process reports (after restoring a state) become the
// parameters' values, and count as given to it.
void PluginProcessUnit::adoptValues(const PropertyList::Dictionary& reply) {
    // Values pair with parameters by position; surplus entries on either side are ignored and
    // non-numbers skipped, and storing the parameter's own value in sentValues_ stops render from
    // sending it back.
    const PropertyList* values = msg::member(reply, "values");
    if (!values || !values->array() || !tree_) return;
    const auto& parameters = tree_->allParameters();
    for (size_t i = 0; i < parameters.size() && i < values->array()->size(); ++i) {
        const auto value = (*values->array())[i].number();
        if (!value) continue;
        parameters[i]->setValue(AUValue(*value));
        sentValues_[i].store(parameters[i]->value());
    }
}

void PluginProcessUnit::setContextName(std::optional<std::string> name) {
    if (name) process_->setLabel(*name);
    AUAudioUnit::setContextName(std::move(name));
}

// ---------------------------------------------------------------------------
// The plugin's own editor

void PluginProcessUnit::requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) {
    if (!handler) return;
    // self keeps the unit alive for the detached thread, which may outlive every other reference.
    auto self = std::static_pointer_cast<PluginProcessUnit>(shared_from_this());
    // openEditor may wait up to the loading deadline, so it runs off the caller's thread, and the
    // handler is called on this new thread; a null view tells the host to fall back to its generic
    // editor.
    std::thread([self = std::move(self), handler = std::move(handler)] {
        const EmbeddedEditorViewFactory factory = embeddedEditorViewFactory();
        if (!factory) {
            handler(nullptr);
            return;
        }
        const std::string name = self->audioUnitName().value_or(self->componentName().value_or("The plugin"));
        std::string why;
        auto editor = self->openEditor(&why);
        if (!editor) {
            NSLog("[PluginProcess] %s: its own editor cannot be shown (%s) -> the generic editor", name.c_str(),
                  why.c_str());
            handler(nullptr);
            return;
        }
        handler(factory(std::make_shared<PluginProcessEditorModel>(self, std::move(*editor), name)));
    }).detach();
}

// A fresh socket pair is made per editor: its process end is passed with the request and closed
// here once sent, the host end becomes the editor's channel. The reply must name a window id from
// 1 to UINT32_MAX. Width and height are both taken only when finite, above 1 and at most 16384:
// 800 by 600 is kept, a width of 0 leaves Editor's defaults.
std::optional<PluginProcessUnit::Editor> PluginProcessUnit::openEditor(std::string* why) {
    auto refuse = [&](std::string reason) -> std::optional<Editor> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return refuse(std::string("no channel for the editor: ") + std::strerror(errno));
    OwnedFd hostEnd(ends[0]), processEnd(ends[1]);
    const auto reply = request({{"op", "openEditor"}}, PluginProcessSettings::current().loadTimeout, processEnd.get());
    // The process holds its own copy once passed; closing this one lets the host end see end of
    // file when the process closes its copy.
    processEnd.reset();
    if (!reply) {
        const NSErrorPtr failure = process_->failure();
        return refuse(failure ? failure->localizedDescription : std::string("the plugin process did not answer"));
    }
    if (auto refused = msg::text(*reply, "refused")) return refuse(*refused);
    if (NSErrorPtr error = errorFrom(*reply)) return refuse(error->localizedDescription);
    const PropertyList* plug = msg::member(*reply, "plug");
    if (!plug || !plug->integer() || *plug->integer() <= 0 || *plug->integer() > int64_t(UINT32_MAX))
        return refuse("the plugin process named no window for its editor");
    Editor editor;
    editor.channel = std::move(hostEnd);
    editor.plugWindow = static_cast<unsigned long>(*plug->integer());
    const double width = msg::number(*reply, "width").value_or(0), height = msg::number(*reply, "height").value_or(0);
    if (std::isfinite(width) && std::isfinite(height) && width > 1 && height > 1 && width <= 16384 && height <= 16384) {
        editor.width = width;
        editor.height = height;
    }
    return editor;
}

// A value changed in the plugin's own editor is already in the process, so sentValues_ is updated
// too and render does not send it back; an index outside the parameters, or no tree, is ignored.
void PluginProcessUnit::adoptEditorValue(size_t index, float value) {
    if (!tree_ || index >= parameterCount_) return;
    const AUParameterPtr& parameter = tree_->allParameters()[index];
    parameter->setValue(value);
    sentValues_[index].store(parameter->value());
}

// ---------------------------------------------------------------------------
// Control requests

std::optional<PropertyList::Dictionary> PluginProcessUnit::request(const PropertyList::Dictionary& message,
                                                                   std::chrono::milliseconds deadline, int passFd) {
    // controlMutex_ serialises control exchanges so no two replies interleave on the one socket;
    // the deadline covers sending and receiving together, and a failed process gets no request.
    std::lock_guard lock(controlMutex_);
    if (process_->failed()) return std::nullopt;
    const auto until = Clock::now() + deadline;
    PluginProcessChannel channel(process_->controlSocket());
    PropertyList::Dictionary reply;
    auto outcome = channel.send(message, until, process_->pidfd(), passFd);
    // A request this side cannot write is refused here; the process is fine.
    if (outcome == PluginProcessChannel::Outcome::Malformed) {
        const char* why = "The request cannot be handed to the plugin process";
        // The fabricated reply carries both error and refused, so errorFrom and setFullState each
        // treat it as a refusal.
        PropertyList::Dictionary error{{"domain", NSOSStatusErrorDomain},
                                       {"code", int64_t(kAudio_ParamError)},
                                       {"description", why}};
        reply["error"] = PropertyList(std::move(error));
        reply["refused"] = true;
        reply["reason"] = why;
        return reply;
    }
    // The reply is awaited only after the whole message went out.
    if (outcome == PluginProcessChannel::Outcome::Done) outcome = channel.receive(&reply, until, process_->pidfd());
    switch (outcome) {
    case PluginProcessChannel::Outcome::Done: return reply;
    case PluginProcessChannel::Outcome::TimedOut: process_->stopUnanswered(deadline); break;
    case PluginProcessChannel::Outcome::PeerGone:
    case PluginProcessChannel::Outcome::Malformed:
        // The process ended, or talks nonsense: either way it goes, and its
        // end (as the supervisor records it) is the failure.
        process_->kill();
        break;
    }
    // Every path that ends the process waits up to 5 s for the supervisor to record the end, so
    // failure() has its reason for the caller.
    process_->waitUntilEnded(Clock::now() + std::chrono::seconds(5));
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Buses and render resources

AUAudioUnitBusArrayPtr PluginProcessUnit::outputBusses() { return outputs_ ? outputs_ : AUAudioUnit::outputBusses(); }

// Accepts standard (deinterleaved float) formats of one or two channels from 8 kHz to 384 kHz,
// which fits the block's per-channel output buffers.
bool PluginProcessUnit::shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus*) {
    return format && format->isStandard() && format->channelCount() >= 1 && format->channelCount() <= 2 &&
           format->sampleRate() >= 8000.0 && format->sampleRate() <= 384000.0;
}

bool PluginProcessUnit::allocateRenderResourcesAndReturnError(NSErrorPtr* outError) {
    const AUAudioUnitBusPtr bus = outputs_ ? outputs_->objectAtIndexedSubscript(0) : nullptr;
    const AVAudioFormatPtr format = bus ? bus->format() : nullptr;
    PropertyList::Dictionary message{{"op", "allocate"},
                                     {"sampleRate", format ? format->sampleRate() : kDefaultSampleRate},
                                     {"channels", int64_t(format ? format->channelCount() : kDefaultChannels)}};
    // Allocating lets the plugin finish the work it asks for (loading
    // samples): part of loading, with the loading deadline.
    const auto reply = request(message, PluginProcessSettings::current().loadTimeout);
    NSErrorPtr error = reply ? errorFrom(*reply) : process_->failure();
    if (error) {
        if (outError) *outError = error;
        return false;
    }
    // The base class allocates only after the process has allocated successfully.
    return AUAudioUnit::allocateRenderResourcesAndReturnError(outError);
}

void PluginProcessUnit::deallocateRenderResources() {
    AUAudioUnit::deallocateRenderResources();
    // The reply and any failure are ignored; the host side is released first either way.
    request({{"op", "deallocate"}}, PluginProcessSettings::current().controlTimeout);
}

// ---------------------------------------------------------------------------
// State

std::optional<PropertyList::Dictionary> PluginProcessUnit::fullState() {
    // Nothing when the process fails or the reply holds no state dictionary.
    const auto reply = request({{"op", "fullState"}}, PluginProcessSettings::current().controlTimeout);
    if (!reply) return std::nullopt;
    const PropertyList* state = msg::member(*reply, "state");
    if (!state || !state->dictionary()) return std::nullopt;
    return *state->dictionary();
}

// Throws the way an in-process unit would: an internal inconsistency when the process did not
// answer, and the process's exception name (invalid argument by default) with its reason when it
// refused. A request that could not be written gets refused and reason from request, so it throws
// an invalid argument.
void PluginProcessUnit::setFullState(const PropertyList::Dictionary& state) {
    const auto reply =
        request({{"op", "setFullState"}, {"state", state}}, PluginProcessSettings::current().controlTimeout);
    if (!reply) {
        const NSErrorPtr failure = process_->failure();
        throw NSException(NSInternalInconsistencyException,
                          failure ? failure->localizedDescription : std::string("Plugin process ended"));
    }
    if (msg::flag(*reply, "refused"))
        throw NSException(msg::text(*reply, "name").value_or(NSInvalidArgumentException), msg::text(*reply, "reason"));
    adoptValues(*reply);
}

// ---------------------------------------------------------------------------
// Rendering

AUInternalRenderBlock PluginProcessUnit::internalRenderBlock() {
    // Checks that each buffer to be filled is mono and holds frameCount floats, then renders in
    // parts of at most kMaxFrames, each at its own offset and sample time. For 2.5 times
    // kMaxFrames it makes three calls, the last of half kMaxFrames; event is a cursor each call
    // advances, so every event goes to the part whose span holds it.
    return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                  NSInteger, AudioBufferList* output, const AURenderEvent* events,
                  const AURenderPullInputBlock*) -> AUAudioUnitStatus {
        if (!output || output->mNumberBuffers < 1) return kAudio_ParamError;
        // Buffers beyond kChannels are neither checked nor written.
        for (uint32_t c = 0; c < std::min<uint32_t>(output->mNumberBuffers, PluginProcessBlock::kChannels); ++c) {
            const AudioBuffer& buffer = output->mBuffers[c];
            if (!buffer.mData || buffer.mNumberChannels != 1 || buffer.mDataByteSize < frameCount * sizeof(float))
                return kAudio_ParamError;
        }
        const auto start = AUEventSampleTime(std::llround(timestamp->mSampleTime));
        const uint32_t channels = std::min<uint32_t>(output->mNumberBuffers, PluginProcessBlock::kChannels);
        float* targets[PluginProcessBlock::kChannels] = {};
        for (uint32_t c = 0; c < channels; ++c) targets[c] = static_cast<float*>(output->mBuffers[c].mData);
        const AURenderEvent* event = events;
        for (uint32_t done = 0; done < frameCount;) {
            const uint32_t part = std::min<uint32_t>(frameCount - done, PluginProcessBlock::kMaxFrames);
            const AUAudioUnitStatus status = render(part, targets, channels, done, event, start + AUEventSampleTime(done));
            if (status != noErr) return status;
            done += part;
        }
        return noErr;
    };
}

// Fills the block's header, then the MIDI events that fall before the end of this part and the
// parameters whose bits changed since last sent, then publishes a new sequence and waits for the
// answer. Output is copied into the targets only once the answer is in and the process has not
// failed.
AUAudioUnitStatus PluginProcessUnit::render(AUAudioFrameCount frames, float* const* targets, uint32_t channels,
                                            uint32_t offset, const AURenderEvent*& event, AUEventSampleTime start) {
    if (process_->failed()) return process_->failureStatus();
    PluginProcessBlock& block = *process_->block();
    const auto now = Clock::now();
    const uint32_t spin = PluginProcessSettings::current().spinMicros;

    block.sampleTime = double(start);
    block.frames = frames;
    block.channels = channels;
    uint32_t events = 0;
    // An event timed before this part's start is still sent in it.
    for (; event && event->head.eventSampleTime < start + AUEventSampleTime(frames); event = event->head.next) {
        // Non-MIDI events and those beyond kMaxEvents are passed over by the cursor, so they are
        // dropped rather than carried to the next part.
        if (event->head.eventType != AURenderEventMIDI || events == PluginProcessBlock::kMaxEvents) continue;
        PluginProcessEvent& slot = block.events[events++];
        slot.sampleTime = event->head.eventSampleTime;
        slot.cable = event->MIDI.cable;
        slot.length = uint8_t(std::min<uint16_t>(event->MIDI.length, 3));
        std::memcpy(slot.data, event->MIDI.data, 3);
    }
    block.eventCount = events;
    uint32_t changes = 0;
    if (tree_) {
        const auto& parameters = tree_->allParameters();
        // At most kMaxChanges changes go per part; the rest keep differing from sentValues_ and go
        // out in a later part or block.
        for (size_t i = 0; i < parameterCount_ && changes < PluginProcessBlock::kMaxChanges; ++i) {
            const AUValue value = parameters[i]->value();
            if (sameBits(value, sentValues_[i].load(std::memory_order_relaxed))) continue;
            block.changes[changes++] = {uint32_t(i), value};
            sentValues_[i].store(value, std::memory_order_relaxed);
        }
    }
    block.changeCount = changes;
    // While blocks follow closely (an offline render, a burst of stream
    // requests) the process may spin for the next one instead of sleeping;
    // while they come at a steady pace (a stream played in time), around the
    // time the next one is due.
    const auto sinceAnswer = now - lastAnswer_;
    // A zero time point means no answer yet, as before the first block.
    const bool answeredBefore = lastAnswer_ != Clock::time_point{};
    const bool closeFollowing = answeredBefore && sinceAnswer < std::chrono::microseconds(spin);
    const bool paced = answeredBefore && spin > 0 && !closeFollowing && sinceAnswer < kLongestPacedGap;
    // With spin 200 µs: a last answer 50 µs ago is close following (spin 200, next request 0); 20
    // ms ago is paced (spin 200, next request 20000); 150 ms ago is neither (both 0). With spin 0,
    // neither case holds.
    block.spinMicros = closeFollowing || paced ? spin : 0;
    block.nextRequestMicros =
        paced ? uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(sinceAnswer).count()) : 0;

    // The sequence is stored before processSleeping is loaded, both sequentially consistent, so a
    // sleeping flag set before this store is seen here and the futex wake is spent only then.
    sequence_ = PluginProcessBlock::nextSequence(sequence_);
    block.request.store(sequence_, std::memory_order_seq_cst);
    const bool wokeProcess = block.processSleeping.load(std::memory_order_seq_cst);
    if (wokeProcess) pluginprocessfutex::wake(block.request);
    const AUAudioUnitStatus status = awaitAnswer(block, sequence_, wokeProcess);
    // Checked again since the process may have ended during the wait.
    if (process_->failed()) return process_->failureStatus();
    if (status != noErr) return status;
    for (uint32_t c = 0; c < channels; ++c) std::memcpy(targets[c] + offset, block.output[c], frames * sizeof(float));
    return noErr;
}

// Sleeps until the answer comes, the process fails, or `until`.
void PluginProcessUnit::sleepForAnswer(PluginProcessBlock& block, uint32_t sequence, Clock::time_point until) {
    for (;;) {
        const uint32_t seen = block.answer.load(std::memory_order_acquire);
        if (seen == sequence || process_->failed() || Clock::now() >= until) return;
        // hostSleeping is set before answer is read again, so an answer stored after the earlier
        // load is seen here or found with the flag set; the futex wait returns at once if answer
        // no longer equals seen, and the loop rechecks after any wake.
        block.hostSleeping.store(1, std::memory_order_seq_cst);
        if (block.answer.load(std::memory_order_seq_cst) == seen) pluginprocessfutex::wait(block.answer, seen, &until);
        block.hostSleeping.store(0, std::memory_order_relaxed);
    }
}

// Waits for the answer word to reach sequence, spinning around the time it is due and sleeping
// otherwise. With spin 200 µs: an expected round trip of 100 µs spins up to 200 µs; one of 2 ms
// sleeps until 1850 µs, then spins until 2100 µs; when the process had to be woken, the short case
// spins the whole 200 µs. Anything not answered by then sleeps until the block deadline, after
// which the process is stopped.
AUAudioUnitStatus PluginProcessUnit::awaitAnswer(PluginProcessBlock& block, uint32_t sequence, bool wokeProcess) {
    const auto started = Clock::now();
    const auto timeout = PluginProcessSettings::current().blockTimeout;
    const auto deadline = started + timeout;
    const std::chrono::nanoseconds spinLimit = std::chrono::microseconds(PluginProcessSettings::current().spinMicros);
    // A timed sleep may end this much after its time (a thread's default
    // timer slack).
    constexpr std::chrono::nanoseconds kTimerSlack = std::chrono::microseconds(50);
    auto answered = [&] { return block.answer.load(std::memory_order_acquire) == sequence; };
    // A spin around the time the answer is due keeps the wake-up off the
    // scheduler's slow path: for a short render the whole wait (all of the
    // spin when the process had to be woken first), for a long one its end,
    // after sleeping through the rest. Only while spins pay.
    bool wokeAfterAnswer = false;
    // The first block has no estimate yet and does not spin.
    if (expectedRoundTrip_ > std::chrono::nanoseconds(0) && spinLimit > std::chrono::nanoseconds(0) &&
        spin_.shouldSpin()) {
        auto spinUntil = started + (wokeProcess ? spinLimit : std::min(spinLimit, expectedRoundTrip_ * 2));
        if (expectedRoundTrip_ > spinLimit) {
            sleepForAnswer(block, sequence, std::min(started + expectedRoundTrip_ - spinLimit / 2 - kTimerSlack, deadline));
            spinUntil = started + expectedRoundTrip_ + spinLimit / 2;
            wokeAfterAnswer = answered();
        }
        // A spin is scored only when it ran, so an answer caught by the sleep neither keeps nor
        // turns off spinning.
        if (!answered() && !process_->failed()) spin_.spun(pluginProcessSpinUntil(answered, std::min(spinUntil, deadline)));
    }
    for (;;) {
        if (answered()) break;
        if (process_->failed()) return process_->failureStatus();
        if (Clock::now() >= deadline) {
            process_->stopUnanswered(timeout);
            return process_->failureStatus();
        }
        sleepForAnswer(block, sequence, deadline);
    }
    // lastAnswer_ drives render's choice between close following and paced blocks.
    lastAnswer_ = Clock::now();
    // Waking after the answer came, this side measured its own lateness too:
    // the estimate only comes down then (and so the next spin starts earlier).
    const auto roundTrip = lastAnswer_ - started;
    expectedRoundTrip_ = wokeAfterAnswer ? std::min(roundTrip, expectedRoundTrip_) : roundTrip;
    // The status the process wrote into the block for this render.
    return block.status;
}

// ---------------------------------------------------------------------------
// End

// Asks the process to clean the plugin up and end (on its main thread),
// waits for that within the control deadline, and stops it otherwise.
void PluginProcessUnit::end() {
    // Under controlMutex_ no request is mid-exchange when quit goes out; a quit not fully sent or
    // no end within the control deadline means the process is killed. A process that has already
    // ended gets no message. The wait outside the lock gives the supervisor up to 5 s more to reap
    // it, killed or not.
    process_->expectEnd();
    const auto timeout = PluginProcessSettings::current().controlTimeout;
    {
        std::lock_guard lock(controlMutex_);
        if (!process_->hasEnded()) {
            PluginProcessChannel channel(process_->controlSocket());
            const auto until = Clock::now() + timeout;
            if (channel.send({{"op", "quit"}}, until, process_->pidfd()) != PluginProcessChannel::Outcome::Done ||
                !process_->waitUntilEnded(until))
                process_->kill();
        }
    }
    process_->waitUntilEnded(Clock::now() + std::chrono::seconds(5));
}
