/*
 * Sets the hosted plugin up, runs it and carries its state. Initialisation reads the plugin's
 * name, ports and restore feature, then sizes every per-port vector by port count so that each is
 * indexed by port index, and instantiates at the default rate. Allocation makes the plugin again
 * when the bus rate differs, activates it and lets scheduled work finish. Rendering copies
 * parameter values into the control ports and runs the plugin in parts of at most kMaxBlockLength
 * frames, writing the first two audio outputs straight into the bus buffers. A restore holds
 * stateMutex_ and a RenderExclusion, which meets enterRender through the rendering_ and excluded_
 * flags.
 */
#include "LV2InstrumentUnit.h"
#include "lv2/editor/LV2EditorFactory.h"
#include "lv2/state/LV2FullState.h"
#include "LV2URIDMap.h"

#include <Platform/AppKit.h>
#include <Platform/NSException.h>

#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {

// The bus's first format and the rate used while no bus exists.
constexpr double kDefaultSampleRate = 44100.0;
constexpr AVAudioChannelCount kDefaultChannels = 2;
// How long allocation and restoring wait for work the plugin has scheduled
// (loading samples, building tables) before rendering goes on without it.
constexpr auto kWorkerSettleLimit = std::chrono::seconds(20);
// Bounds the 0-frame run cycles even for a plugin that schedules new work on every cycle.
constexpr int kMostSettleCycles = 16;

// Always returns false, so callers can write return fail(...); the error is made only when the
// caller asked for one.
bool fail(NSErrorPtr* outError, OSStatus status, std::string description) {
    if (outError) *outError = makeError(NSOSStatusErrorDomain, status, std::move(description));
    return false;
}

// What a control's number means, from its port properties and its unit.
AudioUnitParameterUnit lv2ParameterUnit(const LV2Port& port) {
    // Toggled is tested first, so a port that is both toggled and an enumeration counts as
    // Boolean.
    if (port.toggled) return kAudioUnitParameterUnit_Boolean;
    if (port.enumeration) return kAudioUnitParameterUnit_Indexed;
    static const std::pair<const char*, AudioUnitParameterUnit> kUnits[] = {
        {LV2_UNITS__hz, kAudioUnitParameterUnit_Hertz},
        {LV2_UNITS__db, kAudioUnitParameterUnit_Decibels},
        {LV2_UNITS__s, kAudioUnitParameterUnit_Seconds},
        {LV2_UNITS__ms, kAudioUnitParameterUnit_Milliseconds},
        {LV2_UNITS__cent, kAudioUnitParameterUnit_Cents},
        {LV2_UNITS__semitone12TET, kAudioUnitParameterUnit_RelativeSemiTones},
        {LV2_UNITS__pc, kAudioUnitParameterUnit_Percent},
        {LV2_UNITS__coef, kAudioUnitParameterUnit_LinearGain},
    };
    // Units are matched by exact URI string; an absent or unlisted unit gives Generic.
    for (const auto& [uri, unit] : kUnits)
        if (port.unitURI == uri) return unit;
    return kAudioUnitParameterUnit_Generic;
}

// Adds rather than copies, so target must already hold the samples it is mixed onto.
void mixInto(float* target, const float* source, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) target[i] += source[i];
}

// These kinds get float buffers of kMaxBlockLength samples.
bool isAudioOrCV(LV2PortKind kind) {
    return kind == LV2PortKind::AudioInput || kind == LV2PortKind::AudioOutput || kind == LV2PortKind::CVInput ||
           kind == LV2PortKind::CVOutput;
}

} // namespace

// While it lives, no render runs the plugin: one that starts meanwhile
// gives silence at once instead of waiting for it.
class LV2InstrumentUnit::RenderExclusion {
public:
    // The flag is set before waiting. enterRender does the reverse (rendering_ first, then
    // excluded_), and with sequentially consistent order at least one side sees the other: either
    // the render backs out or this constructor waits for it.
    explicit RenderExclusion(LV2InstrumentUnit& unit) : unit_(unit) {
        unit_.excluded_.store(true, std::memory_order_seq_cst);
        while (unit_.rendering_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    }
    // Lets the next render run the plugin again.
    ~RenderExclusion() { unit_.excluded_.store(false, std::memory_order_seq_cst); }

private:
    LV2InstrumentUnit& unit_;
};

LV2InstrumentUnit::LV2InstrumentUnit(std::string pluginURI) : pluginURI_(std::move(pluginURI)) {}

// Plugins that make toolkit objects when instantiated must free them on the
// same thread: the process's main thread, like instantiating.
LV2InstrumentUnit::~LV2InstrumentUnit() {
    // The instance was created with the state directory, so the directory is reset only after it.
    performOnMainThread([this] { instance_.reset(); });
    stateDirectory_.reset();
}

bool LV2InstrumentUnit::initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                                     NSErrorPtr* outError) {
    // A failure in the base class returns with the error it set.
    if (!AUAudioUnit::initWithComponentDescription(description, options, outError)) return false;
    LV2World& world = LV2World::shared();
    plugin_ = world.pluginWithURI(pluginURI_.c_str());
    if (!plugin_)
        return fail(outError, kAudioComponentErr_ComponentNotFound,
                    "The LV2 plugin " + pluginURI_ + " is not installed");
    {
        // Each read of lilv data happens under the world's lock; the name node is copied and then
        // freed.
        auto guard = world.lock();
        if (LilvNode* name = lilv_plugin_get_name(plugin_)) {
            name_ = lilv_node_as_string(name);
            lilv_node_free(name);
        }
    }
    // A plugin without a name is shown by its URI.
    if (name_.empty()) name_ = pluginURI_;
    {
        auto guard = world.lock();
        // Read once here; restoreState uses it to pick the thread it restores on.
        LilvNode* threadSafe = lilv_new_uri(world.world(), LV2_STATE__threadSafeRestore);
        threadSafeRestore_ = lilv_plugin_has_feature(plugin_, threadSafe);
        lilv_node_free(threadSafe);
    }

    std::string error;
    auto layout = LV2PortLayout::read(world, plugin_, &error);
    if (!layout)
        return fail(outError, kAudioUnitErr_FailedInitialization,
                    "The LV2 plugin " + pluginURI_ + " cannot be hosted: " + error);
    layout_ = std::move(*layout);

    // A stereo bus at 44100 Hz; shouldChangeToFormat governs later changes.
    auto bus = AUAudioUnitBus::initWithFormat(
        AVAudioFormat::initStandardFormatWithSampleRate(kDefaultSampleRate, kDefaultChannels), outError);
    if (!bus) return false;
    outputs_ = std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeOutput, std::vector<AUAudioUnitBusPtr>{bus});

    // Mapped once, for clearing atom buffers and stamping MIDI events.
    LV2URIDMap& map = LV2URIDMap::shared();
    sequenceType_ = map.map(LV2_ATOM__Sequence);
    chunkType_ = map.map(LV2_ATOM__Chunk);
    midiEventType_ = map.map(LV2_MIDI__MidiEvent);

    const size_t count = layout_.ports.size();
    // Entries for ports of other kinds stay unused (zero, empty or null), which keeps indexing by
    // port index valid.
    portValues_.assign(count, 0.0f);
    makeParameters();
    scratch_.resize(count);
    atomBuffers_.resize(count);
    // A single zero buffer serves every audio and CV input; at kMaxBlockLength it covers any part
    // the plugin is run for.
    silence_.assign(kMaxBlockLength, 0.0f);
    for (const LV2Port& port : layout_.ports) {
        if (port.kind == LV2PortKind::ControlInput) portValues_[port.index] = port.defaultValue;
        if (isAudioOrCV(port.kind)) scratch_[port.index].assign(kMaxBlockLength, 0.0f);
        if (port.kind == LV2PortKind::AtomInput || port.kind == LV2PortKind::AtomOutput)
            atomBuffers_[port.index] = std::make_unique<LV2AtomPortBuffer>(port.bufferSize);
    }

    // instantiate dereferences the state directory, so it must exist first.
    uiPorts_ = std::make_unique<LV2UIPortBridge>(layout_);
    stateDirectory_ = std::make_unique<LV2StateDirectory>();
    if (!instantiate(kDefaultSampleRate, &error)) return fail(outError, kAudioUnitErr_FailedInitialization, error);
    return true;
}

bool LV2InstrumentUnit::instantiate(double sampleRate, std::string* error) {
    LV2BlockSettings settings;
    // The largest atom buffer sets sequenceSize: buffers of 8192 and 4096 bytes give 8192, and no
    // atom ports give 0.
    settings.sampleRate = float(sampleRate);
    settings.maxBlockLength = int32_t(kMaxBlockLength);
    settings.nominalBlockLength = int32_t(kNominalBlockLength);
    uint32_t sequenceSize = 0;
    for (const auto& buffer : atomBuffers_)
        if (buffer) sequenceSize = std::max(sequenceSize, buffer->capacity());
    settings.sequenceSize = int32_t(sequenceSize);
    // On the process's main thread, as desktop hosts do: some plugins make
    // toolkit objects here that only that thread may use.
    performOnMainThread([&] {
        // The old instance is freed before the new one is made, so two never exist at once; on
        // failure instance_ stays null.
        instance_.reset();
        instance_ = LV2Instance::create(LV2World::shared(), plugin_, settings, *stateDirectory_, name_, error);
    });
    if (!instance_) return false;
    // A fresh instance has no ports connected, so this follows every instantiation.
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
        // All audio and CV inputs share silence_.
        case LV2PortKind::CVInput: buffer = silence_.data(); break;
        case LV2PortKind::AudioOutput:
        case LV2PortKind::CVOutput: buffer = scratch_[port.index].data(); break;
        case LV2PortKind::AtomInput:
            // The atom input starts as an empty sequence and the output as a chunk the plugin may
            // fill.
            atomBuffers_[port.index]->clearInput(sequenceType_);
            buffer = atomBuffers_[port.index]->data();
            break;
        case LV2PortKind::AtomOutput:
            atomBuffers_[port.index]->prepareOutput(chunkType_);
            buffer = atomBuffers_[port.index]->data();
            break;
        // Unused ports are connected to null.
        case LV2PortKind::Unused: break;
        }
        lilv_instance_connect_port(lilv, port.index, buffer);
    }
}

// Until initialisation has made the bus array, the base class answers.
AUAudioUnitBusArrayPtr LV2InstrumentUnit::outputBusses() { return outputs_ ? outputs_ : AUAudioUnit::outputBusses(); }

// Deinterleaved float, mono or stereo, at any rate the plugin can be made for.
bool LV2InstrumentUnit::shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus*) {
    // Standard means deinterleaved float; mono or stereo, and the rate between 8 kHz and 384 kHz.
    return format && format->isStandard() && format->channelCount() >= 1 && format->channelCount() <= 2 &&
           format->sampleRate() >= 8000.0 && format->sampleRate() <= 384000.0;
}

// A plugin made for another rate is made again for the bus's rate, with its
// state carried over.
bool LV2InstrumentUnit::allocateRenderResourcesAndReturnError(NSErrorPtr* outError) {
    const AUAudioUnitBusPtr bus = outputs_ ? outputs_->objectAtIndexedSubscript(0) : nullptr;
    const double sampleRate = bus ? bus->format()->sampleRate() : kDefaultSampleRate;
    // For example, a bus changed to 48000 Hz while the instance was made at 44100 Hz makes a new
    // instance.
    if (!instance_ || instance_->sampleRate() != sampleRate) {
        LV2InstrumentState state;
        std::string ignored;
        // When saving fails, only the plugin's own state is lost: the parameters outlive the
        // instance and reach portValues_ at the next render.
        const bool saved = instance_ && saveState(&state, &ignored);
        std::string error;
        if (!instantiate(sampleRate, &error)) return fail(outError, kAudioUnitErr_FailedInitialization, error);
        // A refused restore still leaves the new instance running, at its own defaults.
        if (saved) restoreState(state, &ignored);
    }
    // The plugin may be run only while active, so settleWorker comes after activation.
    instance_->activate();
    settleWorker();
    return AUAudioUnit::allocateRenderResourcesAndReturnError(outError);
}

void LV2InstrumentUnit::deallocateRenderResources() {
    // The base class is released first, then the plugin is deactivated.
    AUAudioUnit::deallocateRenderResources();
    if (instance_) instance_->deactivate();
}

// Outside rendering: lets the work the plugin asks for finish and hands it
// the responses, so that what comes next renders with it done. Plugins that
// load samples or build tables ask for that work in their first run cycles,
// so the plugin is run (for 0 frames) until a cycle asks for nothing more.
void LV2InstrumentUnit::settleWorker() {
    LV2Worker* worker = instance_ ? instance_->worker() : nullptr;
    if (!worker) return;
    // Each cycle runs 0 frames and stops once a cycle made no request and the worker is idle with
    // no responses left. Otherwise it waits for idle within what remains of the 20 seconds, and it
    // stops early on the deadline or a failed wait.
    const auto deadline = std::chrono::steady_clock::now() + kWorkerSettleLimit;
    for (int cycle = 0; cycle < kMostSettleCycles; ++cycle) {
        const uint64_t before = worker->requestCount();
        runSilently(0);
        if (worker->requestCount() == before && worker->idle() && !worker->hasResponses()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !worker->waitIdle(left)) break;
    }
}

// A run cycle without events into the unit's own buffers, outside rendering.
void LV2InstrumentUnit::runSilently(uint32_t frames) {
    LilvInstance* lilv = instance_->lilv();
    for (const LV2Port& port : layout_.ports) {
        if (port.kind == LV2PortKind::AtomInput) atomBuffers_[port.index]->clearInput(sequenceType_);
        if (port.kind == LV2PortKind::AtomOutput) atomBuffers_[port.index]->prepareOutput(chunkType_);
    }
    // A render leaves the first outputs connected to that render's bus buffers, so they are
    // pointed back at scratch here.
    for (uint32_t index : layout_.audioOutputs) lilv_instance_connect_port(lilv, index, scratch_[index].data());
    LV2Worker* worker = instance_->worker();
    // Held across the run and the delivery of responses, like in runPart.
    LV2Worker::RunScope scope(worker);
    lilv_instance_run(lilv, frames);
    if (worker) worker->deliverResponses();
}

void LV2InstrumentUnit::makeParameters() {
    std::vector<AUParameterPtr> parameters;
    // parameters_ is indexed by port index and holds null for ports that are not control inputs.
    parameters_.assign(layout_.ports.size(), nullptr);
    for (uint32_t index : layout_.controlInputs) {
        const LV2Port& port = layout_.ports[index];
        parameters.push_back(AUParameterTree::createParameterWithIdentifier(
            port.symbol, port.name, index, port.minimum, port.maximum, lv2ParameterUnit(port), port.defaultValue));
        // The raw pointer is taken before the vector is moved into the tree.
        parameters_[index] = parameters.back().get();
    }
    tree_ = AUParameterTree::createTreeWithChildren(std::move(parameters));
}

std::optional<PropertyList::Dictionary> LV2InstrumentUnit::fullState() {
    LV2InstrumentState state;
    std::string error;
    if (!saveState(&state, &error)) {
        // The failure is logged and the host gets no state.
        NSLog("[LV2] %s: %s", name_.c_str(), error.c_str());
        return std::nullopt;
    }
    return encodeLV2State(state);
}

void LV2InstrumentUnit::setFullState(const PropertyList::Dictionary& dictionary) {
    std::string reason;
    const auto state = decodeLV2State(dictionary, &reason);
    // Either a decoding failure or a refused restore is thrown with its reason.
    if (!state || !restoreState(*state, &reason)) throw NSException(NSInvalidArgumentException, reason);
}

bool LV2InstrumentUnit::saveState(LV2InstrumentState* out, std::string* error) {
    std::lock_guard lock(stateMutex_);
    LV2InstrumentState state;
    state.pluginURI = pluginURI_;
    // The controls are read from the parameters, which hold what the host set even before a render
    // copies it into portValues_.
    for (uint32_t index : layout_.controlInputs) state.controls[layout_.ports[index].symbol] = parameters_[index]->value();
    if (instance_ && instance_->stateInterface()) {
        LV2Worker* worker = instance_->worker();
        std::unique_lock<std::recursive_mutex> work;
        // The worker's lock keeps its work from running while the plugin saves; with no worker,
        // the lock stays empty.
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
    // A state without a plugin URI is accepted.
    if (!state.pluginURI.empty() && state.pluginURI != pluginURI_)
        return refuse("The state belongs to another LV2 plugin (" + state.pluginURI + ")");
    // Every check comes before any change, so a refused state leaves the controls as they were.
    for (const auto& [symbol, value] : state.controls)
        if (!std::isfinite(value)) return refuse("The value of control \"" + symbol + "\" is not a finite number");
    if (!lv2CheckStateSnapshot(state.plugin, error)) return false;

    std::lock_guard lock(stateMutex_);
    // The lock is taken first, so the instance cannot change between this check and the restore.
    if (!instance_) return refuse("The LV2 plugin is not instantiated");
    // Held until return, including the control updates and the settling.
    RenderExclusion exclusion(*this);
    // A state with only control values skips the plugin's restore.
    const bool hasPluginState = !state.plugin.properties.empty() || !state.plugin.files.empty();
    if (instance_->stateInterface() && hasPluginState) {
        bool restored = false;
        // The worker's lock is taken by the thread that restores: work the
        // plugin schedules while restoring is done at once on that thread.
        auto restore = [&] {
            LV2Worker* worker = instance_->worker();
            std::unique_lock<std::recursive_mutex> work;
            if (worker) work = std::unique_lock(worker->workLock());
            restored = lv2RestoreState(*instance_->stateInterface(), instance_->handle(), *stateDirectory_,
                                       instance_->features().state(), state.plugin, error);
        };
        // On the main thread, unless the plugin says its restore is thread-safe.
        if (threadSafeRestore_)
            restore();
        else
            performOnMainThread(restore);
        // A failed plugin restore returns before any control changes.
        if (!restored) return false;
    }
    // Controls the plugin no longer has are left out; values outside a
    // control's range are taken into it.
    for (uint32_t index : layout_.controlInputs) {
        const auto found = state.controls.find(layout_.ports[index].symbol);
        if (found == state.controls.end()) continue;
        // The value is read back after being set, so a value out of range lands in port values as
        // the range allows, e.g. 1.5 for a 0 to 1 control gives 1.
        parameters_[index]->setValue(found->second);
        portValues_[index] = parameters_[index]->value();
    }
    // The plugin is run only when active, so an inactive one is not settled.
    if (instance_->active()) settleWorker();
    return true;
}

AUInternalRenderBlock LV2InstrumentUnit::internalRenderBlock() {
    return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                  NSInteger, AudioBufferList* output, const AURenderEvent* events,
                  const AURenderPullInputBlock*) -> AUAudioUnitStatus {
        // The block's start is rounded to a whole sample; event times are measured from it.
        return render(frameCount, output, events, AUEventSampleTime(std::llround(timestamp->mSampleTime)));
    };
}

bool LV2InstrumentUnit::enterRender() {
    rendering_.store(true, std::memory_order_seq_cst);
    // A restore is under way: the flag is cleared again so that it does not keep the restore
    // waiting.
    if (excluded_.load(std::memory_order_seq_cst)) {
        rendering_.store(false, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

AUAudioUnitStatus LV2InstrumentUnit::render(AUAudioFrameCount frames, AudioBufferList* output,
                                            const AURenderEvent* events, AUEventSampleTime blockStart) {
    // The first one or two buffers must each be mono, non-null and large enough; any more buffers
    // are ignored.
    if (!output || output->mNumberBuffers < 1) return kAudio_ParamError;
    const uint32_t channels = std::min<uint32_t>(output->mNumberBuffers, 2);
    for (uint32_t c = 0; c < channels; ++c) {
        const AudioBuffer& buffer = output->mBuffers[c];
        if (!buffer.mData || buffer.mNumberChannels != 1 || buffer.mDataByteSize < frames * sizeof(float))
            return kAudio_ParamError;
    }
    float* left = static_cast<float*>(output->mBuffers[0].mData);
    float* right = channels > 1 ? static_cast<float*>(output->mBuffers[1].mData) : nullptr;
    // enterRender has already cleared rendering_ when it refuses, so no leaveRender is needed
    // here.
    if (!instance_ || !enterRender()) {
        std::memset(left, 0, frames * sizeof(float));
        if (right) std::memset(right, 0, frames * sizeof(float));
        return noErr;
    }
    // Parameter values are taken once per render; a change made during it waits for the next one.
    for (uint32_t index : layout_.controlInputs) portValues_[index] = parameters_[index]->value();
    const AURenderEvent* event = events;
    // 10000 frames run as parts of 4096, 4096 and 1808; event moves forward across parts, and
    // first is true only for the part at offset 0.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t part = std::min<uint32_t>(frames - done, kMaxBlockLength);
        runPart(done, part, left, right, event, blockStart, done == 0);
        done += part;
    }
    // Done before the final touches, which write only the output buffers.
    leaveRender();
    // The left buffer was never connected to the plugin, so it is zeroed.
    if (layout_.audioOutputs.empty()) std::memset(left, 0, frames * sizeof(float));
    // A plugin with one output (or none) gives both channels the same signal.
    if (right && layout_.audioOutputs.size() < 2) std::memcpy(right, left, frames * sizeof(float));
    return noErr;
}

// Runs the plugin for frames [offset, offset + frames) of the block, with
// the MIDI events that fall inside them stamped with their frame.
void LV2InstrumentUnit::runPart(uint32_t offset, uint32_t frames, float* left, float* right,
                                const AURenderEvent*& event, AUEventSampleTime blockStart, bool first) {
    LilvInstance* lilv = instance_->lilv();
    // The part's start as an absolute sample time, to compare with event times.
    const AUEventSampleTime partStart = blockStart + offset;
    for (const LV2Port& port : layout_.ports) {
        if (port.kind == LV2PortKind::AtomInput) atomBuffers_[port.index]->clearInput(sequenceType_);
        if (port.kind == LV2PortKind::AtomOutput) atomBuffers_[port.index]->prepareOutput(chunkType_);
    }
    // What the plugin's own editor sent since the last render comes first.
    if (first) uiPorts_->deliverToPlugin(atomBuffers_);
    LV2AtomPortBuffer* midi = layout_.midiInput ? atomBuffers_[*layout_.midiInput].get() : nullptr;
    // The list is walked in order and stops at the first event at or past the part's end, which
    // waits for a later part. Events before the part go to frame 0, and non-MIDI events are
    // skipped.
    for (; event && event->head.eventSampleTime < partStart + AUEventSampleTime(frames); event = event->head.next) {
        if (!midi || event->head.eventType != AURenderEventMIDI) continue;
        const auto frame = uint32_t(std::max<AUEventSampleTime>(event->head.eventSampleTime - partStart, 0));
        midi->appendMIDI(frame, event->MIDI.data, event->MIDI.length, midiEventType_);
    }
    // The first two outputs write in place at the part's offset; with a mono bus, the second goes
    // to scratch and is dropped.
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
    // Mixed after the run, since mixInto adds onto what the main outputs wrote.
    mixFurtherOutputs(offset, frames, left, right);
    // After the run, so the editor sees this part's control outputs and atom output.
    uiPorts_->collectFromPlugin(portValues_, atomBuffers_, sequenceType_);
}

// Outputs past the main pair, from their own buffers into the bus (a mono
// bus has no right channel: what goes only there is dropped, as the main
// pair's right output is).
void LV2InstrumentUnit::mixFurtherOutputs(uint32_t offset, uint32_t frames, float* left, float* right) {
    for (const LV2MixedOutput& output : layout_.mixedOutputs) {
        const float* source = scratch_[output.index].data();
        // A Left output reaches only the left channel, a Right output only the right one, and any
        // other side both.
        if (output.side != LV2BusSide::Right) mixInto(left + offset, source, frames);
        if (output.side != LV2BusSide::Left && right) mixInto(right + offset, source, frames);
    }
}

void LV2InstrumentUnit::requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) {
    if (!handler) return;
    // The shared pointer keeps the unit alive while the detached thread runs; with no factory, the
    // handler gets null.
    auto self = std::static_pointer_cast<LV2InstrumentUnit>(shared_from_this());
    std::thread([self = std::move(self), handler = std::move(handler)] {
        const LV2EditorFactory factory = lv2EditorFactory();
        handler(factory ? factory(self) : nullptr);
    }).detach();
}
