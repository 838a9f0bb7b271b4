/*
 * Hosts one LV2 instrument plugin as an audio unit with a single output bus. Initialization finds
 * the plugin, reads its port layout, gives every port a buffer that stays in place and
 * instantiates it at 44.1 kHz; allocating render resources makes it again at the bus's rate,
 * activates it and lets its worker settle. Control values set from any thread wait in atomic slots
 * that rendering copies into the port buffers at the start of each block, and MIDI events go into
 * the atom input part by part. Saving and restoring state are serialized by a mutex, and restoring
 * keeps rendering out while it changes the plugin.
 */
#include "LV2InstrumentUnit.h"
#include "LV2URIDMap.h"

#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {

// Used until a bus format is known: the first instance is made for this rate and the bus starts as
// stereo.
constexpr double kDefaultSampleRate = 44100.0;
constexpr AVAudioChannelCount kDefaultChannels = 2;
// How long allocation and restoring wait for work the plugin has scheduled
// (loading samples, building tables) before rendering goes on without it.
constexpr auto kWorkerSettleLimit = std::chrono::seconds(20);
// A second bound on settleWorker besides the time limit: a plugin that asks for new work on every
// cycle stops being run after this many.
constexpr int kMostSettleCycles = 16;

// Returns false so a caller can end with `return fail(...)`; the error is only written when the
// caller asked for one.
bool fail(NSErrorPtr* outError, OSStatus status, std::string description) {
    if (outError) *outError = makeError(NSOSStatusErrorDomain, status, std::move(description));
    return false;
}

bool isAudioOrCV(LV2PortKind kind) {
    return kind == LV2PortKind::AudioInput || kind == LV2PortKind::AudioOutput || kind == LV2PortKind::CVInput ||
           kind == LV2PortKind::CVOutput;
}

} // namespace

// While it lives, no render runs the plugin: one that starts meanwhile
// gives silence at once instead of waiting for it.
class LV2InstrumentUnit::RenderExclusion {
public:
    // Pairs with enterRender: this stores excluded_ before reading rendering_, render stores
    // rendering_ before reading excluded_, and with sequentially consistent order at least one
    // side sees the other's flag. So a render either backs out to silence or is waited for here
    // until it clears rendering_.
    explicit RenderExclusion(LV2InstrumentUnit& unit) : unit_(unit) {
        unit_.excluded_.store(true, std::memory_order_seq_cst);
        while (unit_.rendering_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    }
    // Render blocks from here on run the plugin again.
    ~RenderExclusion() { unit_.excluded_.store(false, std::memory_order_seq_cst); }

private:
    LV2InstrumentUnit& unit_;
};

LV2InstrumentUnit::LV2InstrumentUnit(std::string pluginURI) : pluginURI_(std::move(pluginURI)) {}

// The instance goes first, before the state directory it was made with, whatever order the members
// are declared in.
LV2InstrumentUnit::~LV2InstrumentUnit() {
    instance_.reset();
    stateDirectory_.reset();
}

bool LV2InstrumentUnit::initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                                     NSErrorPtr* outError) {
    if (!AUAudioUnit::initWithComponentDescription(description, options, outError)) return false;
    LV2World& world = LV2World::shared();
    plugin_ = world.pluginWithURI(pluginURI_.c_str());
    if (!plugin_)
        return fail(outError, kAudioComponentErr_ComponentNotFound,
                    "The LV2 plugin " + pluginURI_ + " is not installed");
    {
        // Lilv is queried under the world's lock; the name node is owned here and freed.
        auto guard = world.lock();
        if (LilvNode* name = lilv_plugin_get_name(plugin_)) {
            name_ = lilv_node_as_string(name);
            lilv_node_free(name);
        }
    }
    if (name_.empty()) name_ = pluginURI_;

    std::string error;
    auto layout = LV2PortLayout::read(world, plugin_, &error);
    if (!layout)
        return fail(outError, kAudioUnitErr_FailedInitialization,
                    "The LV2 plugin " + pluginURI_ + " cannot be hosted: " + error);
    layout_ = std::move(*layout);

    // One output bus in the standard format; shouldChangeToFormat decides what it may become.
    auto bus = AUAudioUnitBus::initWithFormat(
        AVAudioFormat::initStandardFormatWithSampleRate(kDefaultSampleRate, kDefaultChannels), outError);
    if (!bus) return false;
    outputs_ = std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeOutput, std::vector<AUAudioUnitBusPtr>{bus});

    LV2URIDMap& map = LV2URIDMap::shared();
    // Mapped once here, so rendering never has to map a URI.
    sequenceType_ = map.map(LV2_ATOM__Sequence);
    chunkType_ = map.map(LV2_ATOM__Chunk);
    midiEventType_ = map.map(LV2_MIDI__MidiEvent);

    // Every per-port array is sized by the port count and indexed by a port's index; entries for
    // ports of other kinds stay empty.
    const size_t count = layout_.ports.size();
    portValues_.assign(count, 0.0f);
    requested_.reset(new std::atomic<float>[count]);
    scratch_.resize(count);
    atomBuffers_.resize(count);
    silence_.assign(kMaxBlockLength, 0.0f);
    for (const LV2Port& port : layout_.ports) {
        const bool controlInput = port.kind == LV2PortKind::ControlInput;
        portValues_[port.index] = controlInput ? port.defaultValue : 0.0f;
        // Ports other than control inputs get NaN, the same value controlValue reports for them.
        requested_[port.index].store(controlInput ? port.defaultValue : std::numeric_limits<float>::quiet_NaN());
        // One part's worth of floats: render splits longer blocks into parts of kMaxBlockLength.
        if (isAudioOrCV(port.kind)) scratch_[port.index].assign(kMaxBlockLength, 0.0f);
        if (port.kind == LV2PortKind::AtomInput || port.kind == LV2PortKind::AtomOutput)
            atomBuffers_[port.index] = std::make_unique<LV2AtomPortBuffer>(port.bufferSize);
    }

    // Made before instantiate, which passes it to the new instance.
    stateDirectory_ = std::make_unique<LV2StateDirectory>();
    if (!instantiate(kDefaultSampleRate, &error)) return fail(outError, kAudioUnitErr_FailedInitialization, error);
    return true;
}

bool LV2InstrumentUnit::instantiate(double sampleRate, std::string* error) {
    LV2BlockSettings settings;
    settings.sampleRate = float(sampleRate);
    settings.maxBlockLength = int32_t(kMaxBlockLength);
    settings.nominalBlockLength = int32_t(kNominalBlockLength);
    // The plugin is told the largest atom buffer as its sequence size.
    uint32_t sequenceSize = 0;
    for (const auto& buffer : atomBuffers_)
        if (buffer) sequenceSize = std::max(sequenceSize, buffer->capacity());
    settings.sequenceSize = int32_t(sequenceSize);
    // The old instance is destroyed before the new one is made, so when creation fails instance_
    // stays null and render gives silence.
    instance_.reset();
    instance_ = LV2Instance::create(LV2World::shared(), plugin_, settings, *stateDirectory_, name_, error);
    if (!instance_) return false;
    // A new instance has no connections, so every port is connected again.
    connectFixedPorts();
    return true;
}

// Every port gets a buffer that stays in place; only the audio outputs that
// feed the unit's channels are connected anew for each run.
void LV2InstrumentUnit::connectFixedPorts() {
    LilvInstance* lilv = instance_->lilv();
    for (const LV2Port& port : layout_.ports) {
        void* buffer = nullptr;
        switch (port.kind) {
        case LV2PortKind::ControlInput:
        case LV2PortKind::ControlOutput: buffer = &portValues_[port.index]; break;
        case LV2PortKind::AudioInput:
        // All audio and CV inputs read one shared buffer of zeros.
        case LV2PortKind::CVInput: buffer = silence_.data(); break;
        case LV2PortKind::AudioOutput:
        case LV2PortKind::CVOutput: buffer = scratch_[port.index].data(); break;
        case LV2PortKind::AtomInput:
            // An input sequence is emptied before connecting so a first run finds no stale events.
            atomBuffers_[port.index]->clearInput(sequenceType_);
            buffer = atomBuffers_[port.index]->data();
            break;
        case LV2PortKind::AtomOutput:
            atomBuffers_[port.index]->prepareOutput(chunkType_);
            buffer = atomBuffers_[port.index]->data();
            break;
        case LV2PortKind::Unused: break;
        }
        lilv_instance_connect_port(lilv, port.index, buffer);
    }
}

// Before initialization there is no bus array of its own, so the base class answers.
AUAudioUnitBusArrayPtr LV2InstrumentUnit::outputBusses() { return outputs_ ? outputs_ : AUAudioUnit::outputBusses(); }

// Deinterleaved float, mono or stereo, at any rate the plugin can be made for.
bool LV2InstrumentUnit::shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus*) {
    // Example: 48000 Hz stereo float is accepted; 6000 Hz, or four channels, is refused.
    return format && format->isStandard() && format->channelCount() >= 1 && format->channelCount() <= 2 &&
           format->sampleRate() >= 8000.0 && format->sampleRate() <= 384000.0;
}

// A plugin made for another rate is made again for the bus's rate, with its
// state carried over.
bool LV2InstrumentUnit::allocateRenderResourcesAndReturnError(NSErrorPtr* outError) {
    const AUAudioUnitBusPtr bus = outputs_ ? outputs_->objectAtIndexedSubscript(0) : nullptr;
    const double sampleRate = bus ? bus->format()->sampleRate() : kDefaultSampleRate;
    // Remade when there is no instance or its rate differs, e.g. an instance at 44100 Hz with a
    // bus at 48000 Hz: the state is saved, the plugin made at 48000 Hz and the state restored.
    // Errors of saving and restoring are ignored.
    if (!instance_ || instance_->sampleRate() != sampleRate) {
        LV2InstrumentState state;
        std::string ignored;
        const bool saved = instance_ && saveState(&state, &ignored);
        std::string error;
        if (!instantiate(sampleRate, &error)) return fail(outError, kAudioUnitErr_FailedInitialization, error);
        if (saved) restoreState(state, &ignored);
    }
    // Activated on every allocation, then run idle until its scheduled work is done.
    instance_->activate();
    settleWorker();
    return AUAudioUnit::allocateRenderResourcesAndReturnError(outError);
}

void LV2InstrumentUnit::deallocateRenderResources() {
    AUAudioUnit::deallocateRenderResources();
    // Deactivated after the base class has released its resources; the instance itself stays for
    // the next allocation.
    if (instance_) instance_->deactivate();
}

// Outside rendering: lets the work the plugin asks for finish and hands it
// the responses, so that what comes next renders with it done. Plugins that
// load samples or build tables ask for that work in their first run cycles,
// so the plugin is run (for 0 frames) until a cycle asks for nothing more.
void LV2InstrumentUnit::settleWorker() {
    LV2Worker* worker = instance_ ? instance_->worker() : nullptr;
    if (!worker) return;
    // Ends after kMostSettleCycles cycles or kWorkerSettleLimit, whichever comes first, or as soon
    // as a cycle asked for no new work while the worker is idle with no responses waiting.
    const auto deadline = std::chrono::steady_clock::now() + kWorkerSettleLimit;
    for (int cycle = 0; cycle < kMostSettleCycles; ++cycle) {
        const uint64_t before = worker->requestCount();
        runSilently(0);
        if (worker->requestCount() == before && worker->idle() && !worker->hasResponses()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // When time is out or waitIdle gives up, settling stops and rendering goes on with the
        // work unfinished.
        if (left.count() <= 0 || !worker->waitIdle(left)) break;
    }
}

// A run cycle without events into the unit's own buffers, outside rendering.
void LV2InstrumentUnit::runSilently(uint32_t frames) {
    LilvInstance* lilv = instance_->lilv();
    for (const LV2Port& port : layout_.ports) {
        // Atom buffers are reset as in runPart, so events of an earlier render are not read again.
        if (port.kind == LV2PortKind::AtomInput) atomBuffers_[port.index]->clearInput(sequenceType_);
        if (port.kind == LV2PortKind::AtomOutput) atomBuffers_[port.index]->prepareOutput(chunkType_);
    }
    // Render connects the audio outputs to the host's buffers; they are pointed back at scratch so
    // this run writes only into the unit's own memory.
    for (uint32_t index : layout_.audioOutputs) lilv_instance_connect_port(lilv, index, scratch_[index].data());
    LV2Worker* worker = instance_->worker();
    LV2Worker::RunScope scope(worker);
    lilv_instance_run(lilv, frames);
    // Responses the worker has ready are handed to the plugin after the run, in the same cycle.
    if (worker) worker->deliverResponses();
}

float LV2InstrumentUnit::controlValue(uint32_t portIndex) const {
    if (portIndex >= layout_.ports.size() || layout_.ports[portIndex].kind != LV2PortKind::ControlInput)
        return std::numeric_limits<float>::quiet_NaN();
    // The requested value, which the plugin only sees from the next render block on.
    return requested_[portIndex].load(std::memory_order_relaxed);
}

bool LV2InstrumentUnit::setControlValue(uint32_t portIndex, float value) {
    if (portIndex >= layout_.ports.size() || layout_.ports[portIndex].kind != LV2PortKind::ControlInput) return false;
    // Taken by render at the start of its next block; a value set mid-block waits for that.
    requested_[portIndex].store(value, std::memory_order_relaxed);
    return true;
}

bool LV2InstrumentUnit::saveState(LV2InstrumentState* out, std::string* error) {
    // Shares stateMutex_ with restoreState, so a save never sees a restore half done.
    std::lock_guard lock(stateMutex_);
    LV2InstrumentState state;
    state.pluginURI = pluginURI_;
    for (uint32_t index : layout_.controlInputs)
        state.controls[layout_.ports[index].symbol] = requested_[index].load(std::memory_order_relaxed);
    if (instance_ && instance_->stateInterface()) {
        LV2Worker* worker = instance_->worker();
        std::unique_lock<std::recursive_mutex> work;
        // The plugin saves under the worker's work lock when it has a worker, as it does when
        // restoring.
        if (worker) work = std::unique_lock(worker->workLock());
        if (!lv2SaveState(*instance_->stateInterface(), instance_->handle(), *stateDirectory_,
                          instance_->features().state(), name_, &state.plugin, error))
            return false;
    }
    *out = std::move(state);
    return true;
}

bool LV2InstrumentUnit::restoreState(const LV2InstrumentState& state, std::string* error) {
    auto refuse = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    // Everything that can be checked without the plugin is checked first, so a refused state
    // changes nothing. An empty URI is accepted as belonging to this plugin.
    if (!state.pluginURI.empty() && state.pluginURI != pluginURI_)
        return refuse("The state belongs to another LV2 plugin (" + state.pluginURI + ")");
    for (const auto& [symbol, value] : state.controls)
        if (!std::isfinite(value)) return refuse("The value of control \"" + symbol + "\" is not a finite number");
    if (!lv2CheckStateSnapshot(state.plugin, error)) return false;

    std::lock_guard lock(stateMutex_);
    if (!instance_) return refuse("The LV2 plugin is not instantiated");
    // Taken after stateMutex_; until it ends, any render block comes out silent.
    RenderExclusion exclusion(*this);
    // A snapshot with neither properties nor files does not reach the plugin, so a controls-only
    // state keeps the plugin's own state as it is.
    const bool hasPluginState = !state.plugin.properties.empty() || !state.plugin.files.empty();
    if (instance_->stateInterface() && hasPluginState) {
        LV2Worker* worker = instance_->worker();
        std::unique_lock<std::recursive_mutex> work;
        if (worker) work = std::unique_lock(worker->workLock());
        if (!lv2RestoreState(*instance_->stateInterface(), instance_->handle(), *stateDirectory_,
                             instance_->features().state(), state.plugin, error))
            return false;
    }
    // Controls the plugin no longer has are left out.
    for (uint32_t index : layout_.controlInputs) {
        const auto found = state.controls.find(layout_.ports[index].symbol);
        if (found == state.controls.end()) continue;
        requested_[index].store(found->second, std::memory_order_relaxed);
        // Written straight into the port buffer too: runSilently does not copy requested_ into the
        // ports, so the settle cycles below would otherwise run with the old values.
        portValues_[index] = found->second;
    }
    // An inactive plugin is settled when render resources are next allocated.
    if (instance_->active()) settleWorker();
    return true;
}

AUInternalRenderBlock LV2InstrumentUnit::internalRenderBlock() {
    // The block captures `this`; the host's sample time is rounded to a whole frame to place
    // events.
    return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                  NSInteger, AudioBufferList* output, const AURenderEvent* events,
                  const AURenderPullInputBlock*) -> AUAudioUnitStatus {
        return render(frameCount, output, events, AUEventSampleTime(std::llround(timestamp->mSampleTime)));
    };
}

bool LV2InstrumentUnit::enterRender() {
    // Announces the render before checking exclusion; RenderExclusion relies on this order.
    rendering_.store(true, std::memory_order_seq_cst);
    if (excluded_.load(std::memory_order_seq_cst)) {
        rendering_.store(false, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

AUAudioUnitStatus LV2InstrumentUnit::render(AUAudioFrameCount frames, AudioBufferList* output,
                                            const AURenderEvent* events, AUEventSampleTime blockStart) {
    // Each of the first two buffers must be a non-null mono buffer big enough for the block, e.g.
    // 512 frames need at least 2048 bytes; buffers past the second are left untouched.
    if (!output || output->mNumberBuffers < 1) return kAudio_ParamError;
    const uint32_t channels = std::min<uint32_t>(output->mNumberBuffers, 2);
    for (uint32_t c = 0; c < channels; ++c) {
        const AudioBuffer& buffer = output->mBuffers[c];
        if (!buffer.mData || buffer.mNumberChannels != 1 || buffer.mDataByteSize < frames * sizeof(float))
            return kAudio_ParamError;
    }
    float* left = static_cast<float*>(output->mBuffers[0].mData);
    float* right = channels > 1 ? static_cast<float*>(output->mBuffers[1].mData) : nullptr;
    // Without an instance, or while excluded, the output is silence and the call still succeeds.
    if (!instance_ || !enterRender()) {
        std::memset(left, 0, frames * sizeof(float));
        if (right) std::memset(right, 0, frames * sizeof(float));
        return noErr;
    }
    // Controls are taken once per block, so all its parts run with the same values.
    for (uint32_t index : layout_.controlInputs) portValues_[index] = requested_[index].load(std::memory_order_relaxed);
    const AURenderEvent* event = events;
    // Blocks longer than kMaxBlockLength run as several parts, e.g. one and a half times it runs
    // as a full part then a half part; `event` is shared across them so each event goes into one
    // part only.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t part = std::min<uint32_t>(frames - done, kMaxBlockLength);
        runPart(done, part, left, right, event, blockStart);
        done += part;
    }
    leaveRender();
    // A plugin without audio outputs never wrote to left, so it is cleared after the run.
    if (layout_.audioOutputs.empty()) std::memset(left, 0, frames * sizeof(float));
    // A plugin with fewer than two outputs gives the same signal on both channels.
    if (right && layout_.audioOutputs.size() < 2) std::memcpy(right, left, frames * sizeof(float));
    return noErr;
}

// Runs the plugin for frames [offset, offset + frames) of the block, with
// the MIDI events that fall inside them stamped with their frame.
void LV2InstrumentUnit::runPart(uint32_t offset, uint32_t frames, float* left, float* right,
                                const AURenderEvent*& event, AUEventSampleTime blockStart) {
    LilvInstance* lilv = instance_->lilv();
    const AUEventSampleTime partStart = blockStart + offset;
    for (const LV2Port& port : layout_.ports) {
        if (port.kind == LV2PortKind::AtomInput) atomBuffers_[port.index]->clearInput(sequenceType_);
        if (port.kind == LV2PortKind::AtomOutput) atomBuffers_[port.index]->prepareOutput(chunkType_);
    }
    LV2AtomPortBuffer* midi = layout_.midiInput ? atomBuffers_[*layout_.midiInput].get() : nullptr;
    // Every event before the part's end is consumed here, passed on or not: non-MIDI events, and
    // all events when the plugin has no MIDI input, are skipped.
    for (; event && event->head.eventSampleTime < partStart + AUEventSampleTime(frames); event = event->head.next) {
        if (!midi || event->head.eventType != AURenderEventMIDI) continue;
        // A late event goes to the part's first frame. Example: part start 1000 with 256 frames:
        // an event at 1100 goes at frame 100, one at 990 at frame 0, one at 1256 waits for the
        // next part. An event that does not fit the buffer is dropped.
        const auto frame = uint32_t(std::max<AUEventSampleTime>(event->head.eventSampleTime - partStart, 0));
        midi->appendMIDI(frame, event->MIDI.data, event->MIDI.length, midiEventType_);
    }
    // The first output writes straight into the host's left buffer at this part's offset; the
    // second into the right buffer, or into scratch when the host gave only one channel.
    if (!layout_.audioOutputs.empty()) lilv_instance_connect_port(lilv, layout_.audioOutputs[0], left + offset);
    if (layout_.audioOutputs.size() > 1) {
        const uint32_t second = layout_.audioOutputs[1];
        lilv_instance_connect_port(lilv, second, right ? right + offset : scratch_[second].data());
    }
    LV2Worker* worker = instance_->worker();
    // Responses are part of the run cycle: work they schedule goes to the worker thread too.
    LV2Worker::RunScope scope(worker);
    lilv_instance_run(lilv, frames);
    if (worker) worker->deliverResponses();
}
