/*
 * Serves one LV2 instrument to the host over the control socket and a shared block. The main loop
 * reads requests one at a time. instantiate must come first: it maps the shared memory, builds the
 * unit, records its parameters and starts the render thread. Later requests act on that unit. The
 * render thread waits on the block's request counter, renders, publishes its answer, and then
 * spins or sleeps according to the host's pacing hints. Teardown closes the editor, stops
 * rendering and drops the unit, in that order.
 */
#include "PluginProcessServer.h"

#include "lv2/host/LV2InstrumentUnit.h"
#include "lv2/host/LV2World.h"

#include <Platform/NSException.h>

#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace msg = pluginprocessmessage;
using Clock = std::chrono::steady_clock;

namespace {

// A null error still makes a well-formed reply, with the OSStatus domain, the
// failed-initialization code and an empty description.
PropertyList::Dictionary errorReply(const NSErrorPtr& error) {
    PropertyList::Dictionary fields{
        {"domain", error ? error->domain : std::string(NSOSStatusErrorDomain)},
        {"code", int64_t(error ? error->code : kAudioUnitErr_FailedInitialization)},
        {"description", error ? error->localizedDescription : std::string()},
    };
    return {{"error", std::move(fields)}};
}

// A parameter's position in the reply's list is the index that block changes and editor messages
// later use.
PropertyList::Dictionary describe(const AUParameter& parameter) {
    return {
        {"identifier", parameter.identifier()},
        {"name", parameter.displayName()},
        {"address", int64_t(parameter.address())},
        {"min", double(parameter.minValue())},
        {"max", double(parameter.maxValue())},
        {"unit", int64_t(parameter.unit())},
        {"value", double(parameter.value())},
    };
}

}  // namespace

// The event array is allocated once with room for kMaxEvents, so the render thread never allocates
// while it builds its MIDI list.
PluginProcessServer::PluginProcessServer(int control, std::string networkNote)
    : control_(control), networkNote_(std::move(networkNote)),
      events_(std::make_unique<AURenderEvent[]>(PluginProcessBlock::kMaxEvents)) {}

// After run has stopped rendering, the thread is no longer joinable, so this returns at once.
PluginProcessServer::~PluginProcessServer() { stopRendering(); }

// The main loop serves the control socket one request at a time: the host
// writes a request only after the answer to the one before.
int PluginProcessServer::run() {
    // Serving lives on this stack frame for the whole loop, so the pointer handed to the fd source
    // stays valid until the loop returns.
    struct Serving {
        PluginProcessServer* server;
        PluginProcessChannel channel;
        GMainLoop* loop;
    } serving{this, PluginProcessChannel(control_), g_main_loop_new(nullptr, FALSE)};
    g_unix_fd_add(control_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                  [](gint, GIOCondition, gpointer data) -> gboolean {
                      auto* serving = static_cast<Serving*>(data);
                      if (serving->server->serveRequest(serving->channel)) return G_SOURCE_CONTINUE;
                      g_main_loop_quit(serving->loop);
                      return G_SOURCE_REMOVE;
                  },
                  &serving);
    g_main_loop_run(serving.loop);
    g_main_loop_unref(serving.loop);
    // The editor goes first; the plugin is cleaned up here, on the main
    // thread, after its last render.
    closeEditor();
    // The render thread is joined before the unit is reset, because that thread calls render_ and
    // sets the unit's parameters.
    stopRendering();
    unit_.reset();
    return 0;
}

bool PluginProcessServer::serveRequest(PluginProcessChannel& channel) {
    Dictionary message;
    int receivedFd = -1;
    // There is no deadline here: the main thread waits until the host writes. A descriptor passed
    // with the request lands in receivedFd.
    if (channel.receive(&message, std::nullopt, -1, &receivedFd) != PluginProcessChannel::Outcome::Done) return false;
    // Owning the descriptor at once closes any that a request did not need; only instantiate and
    // openEditor release it.
    OwnedFd passed(receivedFd);
    // An editor the host let go of before this request is gone before the
    // request is served: the host's window closes before its plugin goes.
    if (editor_ && editor_->hostHasLetGo()) closeEditor();
    const std::string op = msg::text(message, "op").value_or("");
    if (op == "quit") return false;
    Dictionary reply;
    // A second instantiate matches none of the later branches, so it is answered as an unknown
    // request.
    if (op == "instantiate" && !unit_)
        reply = instantiate(message, passed.release());
    else if (!unit_)
        reply = errorReply(makeError(NSOSStatusErrorDomain, kAudioUnitErr_Uninitialized, "No plugin instantiated"));
    else if (op == "allocate")
        reply = allocate(message);
    else if (op == "deallocate")
        unit_->deallocateRenderResources();
    else if (op == "fullState")
        reply = fullState();
    else if (op == "setFullState")
        reply = setFullState(message);
    else if (op == "openEditor")
        reply = openEditor(passed.release());
    else
        reply = errorReply(makeError(NSOSStatusErrorDomain, kAudio_UnimplementedError, "Unknown request " + op));
    // Every request except quit gets exactly one reply, which is an empty dictionary after
    // deallocate. A failed send ends serving, just as a lost host does.
    return channel.send(reply) == PluginProcessChannel::Outcome::Done;
}

// ---------------------------------------------------------------------------
// Editor

// One editor at a time: a new one replaces the one before, whose host has
// let go of it.
PluginProcessServer::Dictionary PluginProcessServer::openEditor(int channelFd) {
    closeEditor();
    std::string why;
    const uint64_t generation = ++editorGeneration_;
    // The callback closes only the editor of its own generation. One still pending from an editor
    // replaced at generation 3 does nothing once generation 4 is open.
    auto ended = [this, generation] {
        if (generation == editorGeneration_) closeEditor();
    };
    editor_ = PluginProcessEditor::open(unit_, OwnedFd(channelFd), ended, &why);
    // A refusal is an ordinary reply that carries the reason, not an error reply, and it leaves no
    // editor open.
    if (!editor_) return {{"refused", why}};
    const NSSize size = editor_->size();
    return {{"plug", int64_t(editor_->plugWindow())}, {"width", size.width}, {"height", size.height}};
}

void PluginProcessServer::closeEditor() { editor_.reset(); }

// The bundles the host names are all this process needs of the installed
// plugins; without a list (or with anything but text in it) it loads them all.
void PluginProcessServer::loadBundles(const Dictionary& message) {
    const PropertyList* list = msg::member(message, "bundles");
    if (!list || !list->array() || list->array()->empty()) return;
    std::vector<std::string> bundles;
    for (const PropertyList& entry : *list->array()) {
        // One non-text entry drops the whole list, including entries already collected.
        if (!entry.string()) return;
        bundles.push_back(*entry.string());
    }
    LV2World::loadOnly(std::move(bundles));
}

PluginProcessServer::Dictionary PluginProcessServer::instantiate(const Dictionary& message, int blockFd) {
    // The block is mapped first, so a mapping failure is reported before any plugin is loaded.
    mapping_ = PluginProcessBlockMapping::map(blockFd);
    if (!mapping_)
        return errorReply(makeError(NSOSStatusErrorDomain, kAudioUnitErr_FailedInitialization,
                                    "The plugin process cannot map the shared memory"));
    const std::string uri = msg::text(message, "uri").value_or("");
    loadBundles(message);
    auto unit = std::make_shared<LV2InstrumentUnit>(uri);
    NSErrorPtr error;
    AudioComponentDescription description{};
    description.componentType = kAudioUnitType_MusicDevice;
    if (!unit->initWithComponentDescription(description, kAudioComponentInstantiation_LoadInProcess, &error))
        return errorReply(error);
    // unit_ is set only on success, so after a failed instantiate the next request can be another
    // instantiate.
    unit_ = unit;
    render_ = unit_->internalRenderBlock();

    Dictionary reply;
    reply["midi"] = bool(unit_->scheduleMIDIEventBlock());
    reply["network"] = networkNote_;
    PropertyList::Array described;
    if (AUParameterTreePtr tree = unit_->parameterTree()) {
        for (const AUParameterPtr& parameter : tree->allParameters()) {
            // The order of this list fixes the indexes that currentValues, block changes and
            // editor messages use.
            parameters_.push_back(parameter.get());
            described.emplace_back(describe(*parameter));
        }
    }
    reply["parameters"] = PropertyList(std::move(described));
    // Rendering starts only once the unit and the parameter list are complete, because the render
    // thread reads both.
    startRendering();
    return reply;
}

PluginProcessServer::Dictionary PluginProcessServer::allocate(const Dictionary& message) {
    const double sampleRate = msg::number(message, "sampleRate").value_or(44100.0);
    // Missing values default to 44100 Hz and 2 channels. The channel count is clamped to between 1
    // and 2 and then truncated, so 5 gives 2, 0 gives 1 and 1.5 gives 1.
    const auto channels = AVAudioChannelCount(std::clamp(msg::number(message, "channels").value_or(2.0), 1.0, 2.0));
    NSErrorPtr error;
    if (unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
    AUAudioUnitBusArrayPtr busses = unit_->outputBusses();
    // A unit without an output bus skips setting the format and allocates with whatever format it
    // already has.
    if (AUAudioUnitBusPtr bus = busses ? busses->objectAtIndexedSubscript(0) : nullptr) {
        if (!bus->setFormat(AVAudioFormat::initStandardFormatWithSampleRate(sampleRate, channels), &error))
            return errorReply(error);
    }
    if (!unit_->allocateRenderResourcesAndReturnError(&error)) return errorReply(error);
    return {};
}

PluginProcessServer::Dictionary PluginProcessServer::fullState() {
    try {
        // A missing state and a thrown NSException both answer with an empty dictionary.
        if (auto state = unit_->fullState()) return {{"state", std::move(*state)}};
    } catch (const NSException&) {
    }
    return {};
}

PluginProcessServer::Dictionary PluginProcessServer::setFullState(const Dictionary& message) {
    const PropertyList* state = msg::member(message, "state");
    // This refusal carries name and reason fields shaped like those of a thrown exception.
    if (!state || !state->dictionary())
        return {{"refused", true}, {"name", NSInvalidArgumentException}, {"reason", "The state is not a dictionary"}};
    try {
        unit_->setFullState(*state->dictionary());
    } catch (const NSException& exception) {
        Dictionary reply{{"refused", true}, {"name", exception.name()}};
        if (exception.reason()) reply["reason"] = *exception.reason();
        return reply;
    }
    // On success the reply lists every parameter's value after the restore, so the host sees the
    // values the restored state changed.
    return currentValues();
}

PluginProcessServer::Dictionary PluginProcessServer::currentValues() const {
    PropertyList::Array values;
    for (const AUParameter* parameter : parameters_) values.emplace_back(double(parameter->value()));
    Dictionary reply;
    reply["values"] = PropertyList(std::move(values));
    return reply;
}

// ---------------------------------------------------------------------------
// Rendering

void PluginProcessServer::startRendering() {
    // Read before the host can ask for a block (it does once this request is
    // answered), however late the thread gets going.
    const uint32_t last = mapping_.block()->request.load(std::memory_order_acquire);
    // The thread starts from the counter value read above, so only a later request wakes it.
    renderThread_ = std::thread([this, last] { renderLoop(last); });
}

void PluginProcessServer::stopRendering() {
    if (!renderThread_.joinable()) return;
    PluginProcessBlock& block = *mapping_.block();
    // kStop goes into the very counter the render thread sleeps on, so the wake ends its wait and
    // renderLoop returns on reading it.
    block.request.store(PluginProcessBlock::kStop, std::memory_order_seq_cst);
    pluginprocessfutex::wake(block.request);
    renderThread_.join();
}

void PluginProcessServer::renderLoop(uint32_t last) {
    PluginProcessBlock& block = *mapping_.block();
    // A request has arrived once the counter differs from the last one answered. The lambda
    // captures last by reference, so it follows each update.
    auto arrived = [&] { return block.request.load(std::memory_order_acquire) != last; };
    for (;;) {
        sleepForRequest(block, last, nullptr);
        const uint32_t sequence = block.request.load(std::memory_order_acquire);
        // kStop is checked before rendering, so a stop that overwrites a pending request ends the
        // thread without rendering that request.
        if (sequence == PluginProcessBlock::kStop) return;
        last = sequence;
        renderRequest(block);
        // The host says whether (and when) its next block is likely to come
        // (read before answering: the host writes its next request then).
        const uint32_t spin = std::min<uint32_t>(block.spinMicros, 10000);
        // The host's hints are capped at 10 ms of spin and 100 ms until the next block.
        const uint32_t due = std::min<uint32_t>(block.nextRequestMicros, 100000);
        // Storing sequence in answer tells the host the block is done. The futex wake is issued
        // only when the host has said it sleeps, which saves a system call while it spins.
        block.answer.store(sequence, std::memory_order_seq_cst);
        if (block.hostSleeping.load(std::memory_order_seq_cst)) pluginprocessfutex::wake(block.answer);
        // A spin of 0 sends the thread straight back to sleep until the next request.
        if (!spin) continue;
        const auto answered = Clock::now();
        if (!due) {
            // With no due time, the thread spins right after answering, for at most spin
            // microseconds, when spin_ allows it.
            if (spin_.shouldSpin()) spin_.spun(pluginProcessSpinUntil(arrived, answered + std::chrono::microseconds(spin)));
        } else if (pacedSpin_.shouldSpin()) {
            // A timed sleep may end a timer slack (50 us) late, and a little
            // more when its processor has to wake up first.
            const auto dueAt = answered + std::chrono::microseconds(due);
            // For example, a due time of 5000 us with a spin of 100 us wakes the thread 4850 us
            // after answering. It then spins until 5100 us, unless the request arrives first.
            const auto wakeAt = dueAt - std::chrono::microseconds(spin + 50);
            sleepForRequest(block, last, &wakeAt);
            // If the request arrived during the timed sleep, no spin follows.
            if (!arrived()) pacedSpin_.spun(pluginProcessSpinUntil(arrived, dueAt + std::chrono::microseconds(spin)));
        }
    }
}

// Sleeps while the request is still `last`, until woken or `until` (null:
// without limit).
void PluginProcessServer::sleepForRequest(PluginProcessBlock& block, uint32_t last, const Clock::time_point* until) {
    while (block.request.load(std::memory_order_acquire) == last) {
        if (until && Clock::now() >= *until) return;
        // Setting the flag before rechecking the counter means a request stored in between is
        // either seen here or seen by the host together with the flag, so the host wakes this
        // thread.
        block.processSleeping.store(1, std::memory_order_seq_cst);
        if (block.request.load(std::memory_order_seq_cst) == last) pluginprocessfutex::wait(block.request, last, until);
        // The flag is cleared after each wake, and the loop then rechecks both the counter and the
        // deadline.
        block.processSleeping.store(0, std::memory_order_relaxed);
    }
}

void PluginProcessServer::renderRequest(PluginProcessBlock& block) {
    // Counts read from shared memory are clamped before use, so a channel count of 0 renders one
    // channel.
    const uint32_t frames = std::min(block.frames, PluginProcessBlock::kMaxFrames);
    const uint32_t channels = std::clamp<uint32_t>(block.channels, 1, PluginProcessBlock::kChannels);
    // Without allocated resources the block gets only an uninitialized status; its parameter
    // changes and events are dropped.
    if (!unit_->renderResourcesAllocated()) {
        block.status = kAudioUnitErr_Uninitialized;
        return;
    }
    const uint32_t changes = std::min(block.changeCount, PluginProcessBlock::kMaxChanges);
    for (uint32_t i = 0; i < changes; ++i) {
        const PluginProcessParameterChange change = block.changes[i];
        // With 8 parameters, a change at index 8 or beyond is skipped.
        if (change.index < parameters_.size()) parameters_[change.index]->setValue(change.value);
    }
    const uint32_t count = std::min(block.eventCount, PluginProcessBlock::kMaxEvents);
    AURenderEvent* head = nullptr;
    // Walking backwards links each event to the one after it, so head ends at the first event and
    // the list keeps the block's order.
    for (uint32_t i = count; i-- > 0;) {
        const PluginProcessEvent& event = block.events[i];
        AUMIDIEvent& midi = events_[i].MIDI;
        midi.next = head;
        midi.eventSampleTime = event.sampleTime;
        midi.eventType = AURenderEventMIDI;
        midi.reserved = 0;
        // A length of 0 becomes 1 and anything above 3 becomes 3, which matches the three data
        // bytes copied.
        midi.length = std::clamp<uint16_t>(event.length, 1, 3);
        midi.cable = event.cable;
        std::memcpy(midi.data, event.data, 3);
        head = &events_[i];
    }
    // This is laid out like AudioBufferList but has room for kChannels buffers; it reaches render_
    // through a cast.
    struct {
        uint32_t mNumberBuffers;
        AudioBuffer mBuffers[PluginProcessBlock::kChannels];
    } list{channels, {}};
    // Each buffer points into the shared block's output and holds one channel: with 4-byte floats,
    // 512 frames take 2048 bytes.
    for (uint32_t c = 0; c < channels; ++c) list.mBuffers[c] = {1, uint32_t(frames * sizeof(float)), block.output[c]};
    AudioTimeStamp timestamp{};
    timestamp.mSampleTime = block.sampleTime;
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    block.status = render_(&flags, &timestamp, frames, 0, reinterpret_cast<AudioBufferList*>(&list), head, nullptr);
}
