#include "AUHostEngine.h"

#include "AUPluginEnumerator.h"
#include "AUUIPresenter.h"
#include "SharedMemoryBridge.h"
#include "SharedRingSink.h"
#include "WAVWriter.h"

#include "AUHostConstants.h"
#include "HostLog.h"

#include <Platform/NSPropertyListSerialization.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <semaphore>
#include <utility>

NSErrorPtr AUHostEngineError(AUHostEngineErrorCode code, std::string description) {
    return makeError(AUHostEngineErrorDomain, code, std::move(description));
}

NSErrorPtr AUHostEngine::unloadedReason() {
    return AUHostEngineError(AUHostEngineErrorPluginUnloaded, "The plugin was unloaded");
}

NSErrorPtr AUHostEngine::streamStoppedReason() {
    return AUHostEngineError(AUHostEngineErrorStreamStopped, "The stream was stopped");
}

AUHostEngine::AUHostEngine(AUHostLimits limits) : limits_(limits) {}
AUHostEngine::~AUHostEngine() = default;

// ---------------------------------------------------------------------------
// Plugin table

void AUHostEngine::filePlugin(const std::string& pluginId, LoadedPluginPtr plugin) {
    LoadedPluginPtr replaced;
    {
        std::lock_guard guard(lock_);
        auto& slot = plugins_[pluginId];
        replaced = std::move(slot);
        slot = plugin;
    }
    // The replaced instance is released without the unloading steps: a
    // stream of the id goes on, now rendered by the instance filed under it.
    if (replaced) {
        std::lock_guard guard(streamLock_);
        if (auto session = replaced->takeStream()) {
            plugin->attachStream(std::move(session));
            if (streaming_.lock() == replaced) streaming_ = plugin;
        }
    }
    // `replaced` is released here, outside the locks: its last reference may
    // tear the instance down, which must not happen while a table is held.
    // Its editor goes first: no window outlives its plugin.
    if (replaced) AUUIPresenter::sharedPresenter().closeUIForPluginId(pluginId);
}

LoadedPluginPtr AUHostEngine::loadedPluginForId(const std::string& pluginId) const {
    std::lock_guard guard(lock_);
    auto it = plugins_.find(pluginId);
    return it == plugins_.end() ? nullptr : it->second;
}

std::vector<std::string> AUHostEngine::loadedPluginIds() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    ids.reserve(plugins_.size());
    for (const auto& entry : plugins_) ids.push_back(entry.first);
    return ids;
}

void AUHostEngine::unloadPlugin(const std::string& pluginId) {
    LoadedPluginPtr removed;
    {
        std::lock_guard guard(lock_);
        auto it = plugins_.find(pluginId);
        if (it == plugins_.end()) return;
        removed = std::move(it->second);
        plugins_.erase(it);
    }
    // Once the plugin has left the table, so that a show still finding its
    // view opens no window for it either.
    AUUIPresenter::sharedPresenter().closeUIForPluginId(pluginId);
    retire(*removed);
    hostLog("[SorvaneAUHost] Unloaded plugin %s", pluginId.c_str());
}

// Everything an instance has ends here, whichever way it leaves the table
// by unloading: its stream stops (after the block another connection may be
// rendering into it), and its render resources go once the block in
// progress is done. Requests that still hold the instance find it retired.
void AUHostEngine::retire(LoadedPlugin& plugin) {
    std::shared_ptr<AUHostStreamSession> session;
    {
        std::lock_guard guard(streamLock_);
        session = plugin.retire();
        if (streaming_.lock().get() == &plugin) streaming_.reset();
    }
    if (session) finishStream(*session);
    plugin.releaseRenderResources();
}

void AUHostEngine::unloadAll() {
    for (const auto& pluginId : loadedPluginIds()) unloadPlugin(pluginId);
}

AUAudioUnitPtr AUHostEngine::audioUnitForPluginId(const std::string& pluginId) const {
    auto plugin = loadedPluginForId(pluginId);
    return plugin ? plugin->audioUnit() : nullptr;
}

AVAudioUnitPtr AUHostEngine::avAudioUnitForPluginId(const std::string& pluginId) const {
    auto plugin = loadedPluginForId(pluginId);
    return plugin ? plugin->avAudioUnit() : nullptr;
}

std::optional<std::string> AUHostEngine::displayNameForPluginId(const std::string& pluginId) const {
    auto unit = audioUnitForPluginId(pluginId);
    if (!unit) return std::nullopt;
    if (auto name = unit->audioUnitName()) return name;
    if (auto name = unit->componentName()) return name;
    return pluginId;
}

// ---------------------------------------------------------------------------
// Identifiers

AudioComponentDescription AUHostEngine::descriptionFromIdentifier(const std::string& identifier) {
    AudioComponentDescription description{};
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = identifier.find('/', start);
        parts.push_back(identifier.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 3) return description;
    description.componentType = fourCharCodeFromString(parts[0]);
    description.componentSubType = fourCharCodeFromString(parts[1]);
    description.componentManufacturer = fourCharCodeFromString(parts[2]);
    return description;
}

uint32_t AUHostEngine::fourCharCodeFromString(const std::string& text) {
    // Padding the bytes gives the same first four bytes as padding the
    // characters: any text shorter than four characters that reaches four
    // bytes already supplies all four from its own characters.
    std::string padded = text;
    if (padded.size() < 4) padded.append(4 - padded.size(), ' ');
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<uint8_t>(padded[i]);
    return code;
}

std::string AUHostEngine::formatComponentDescription(const AudioComponentDescription& description) {
    char flags[8];
    std::snprintf(flags, sizeof flags, "%04X", description.componentFlags & 0xFFFFu);
    return AUPluginDescription::stringFromFourCharCode(description.componentType) + "," +
           AUPluginDescription::stringFromFourCharCode(description.componentSubType) + "," +
           AUPluginDescription::stringFromFourCharCode(description.componentManufacturer) + "," + flags;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

constexpr const char* kSystemSoundBankPath =
    "/System/Library/Components/CoreAudio.component/Contents/Resources/gs_instruments.dls";

bool hasDescription(const NSErrorPtr& error) { return error && !error->localizedDescription.empty(); }

// An error as the log shows it.
std::string describeError(const NSErrorPtr& error) {
    if (!error) return "(null)";
    return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" +
           error->localizedDescription + "\"";
}

OSStatus setUInt32Property(AudioUnit handle, AudioUnitPropertyID property, uint32_t value) {
    return AudioUnitSetProperty(handle, property, kAudioUnitScope_Global, 0, &value, sizeof value);
}

}  // namespace

AUHostResult AUHostEngine::loadPlugin(const std::string& identifier, const std::string& pluginId) {
    const AudioComponentDescription description = descriptionFromIdentifier(identifier);
    if (description.componentType == 0)
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorInvalidPluginIdentifier, "Invalid plugin identifier"));
    auto format = AVAudioFormat::initStandardFormatWithSampleRate(kHostSampleRate, kHostChannels);

    NSErrorPtr error;
    AVAudioUnitPtr avUnit = instantiateForLoading(identifier, description, &error);
    if (!avUnit)
        return AUHostResult::failed(
            error ? error : AUHostEngineError(AUHostEngineErrorInstantiationFailed, "Failed to instantiate plugin"));

    AUAudioUnitPtr unit = avUnit->auAudioUnit();
    // The instance's name for whatever the unit reports of itself (a plugin
    // process labels what it prints with it).
    unit->setContextName(pluginId);
    setOutputFormat(*unit, format);
    configureInstrument(avUnit, description);

    NSErrorPtr allocationError;
    if (!unit->allocateRenderResourcesAndReturnError(&allocationError)) return AUHostResult::failed(allocationError);
    primeDefaultProgram(avUnit, description);

    auto plugin = LoadedPlugin::create(avUnit, format, limits_.maxWaitingMidiEvents);
    if (!plugin) {
        unit->deallocateRenderResources();
        return AUHostResult::failed(AUHostEngineError(AUHostEngineErrorOutOfMemory, "Out of memory"));
    }
    filePlugin(pluginId, std::move(plugin));
    hostLog("[SorvaneAUHost] Loaded plugin %s as %s", identifier.c_str(), pluginId.c_str());
    return AUHostResult::completed();
}

// The platform's own units load in process only; third-party units are tried
// out of process first. They are retried in process only when the platform
// could not run them out of process at all: a plugin that crashed, aborted,
// hung or refused while it was made out of process would do the same inside
// the host, so that attempt's error is the load's.
AVAudioUnitPtr AUHostEngine::instantiateForLoading(const std::string& identifier,
                                                   const AudioComponentDescription& description, NSErrorPtr* outError) {
    if (description.componentManufacturer == kAudioUnitManufacturer_Apple)
        return instantiateWithDescription(description, kAudioComponentInstantiation_LoadInProcess, outError);

    NSErrorPtr outOfProcessError;
    if (auto unit = instantiateWithDescription(description, kAudioComponentInstantiation_LoadOutOfProcess,
                                               &outOfProcessError))
        return unit;
    const bool outOfProcessUnavailable = outOfProcessError && outOfProcessError->domain == NSOSStatusErrorDomain &&
                                         outOfProcessError->code == kAudioComponentErr_NotPermitted;
    if (outOfProcessError && !outOfProcessUnavailable) {
        if (outError) *outError = outOfProcessError;
        return nullptr;
    }
    hostLog("[SorvaneAUHost] Out-of-process load failed for %s (%s); retrying in-process", identifier.c_str(),
          hasDescription(outOfProcessError) ? outOfProcessError->localizedDescription.c_str() : "unknown error");

    NSErrorPtr inProcessError;
    if (auto unit = instantiateWithDescription(description, kAudioComponentInstantiation_LoadInProcess,
                                               &inProcessError))
        return unit;
    if (outError) *outError = inProcessError ? inProcessError : outOfProcessError;
    return nullptr;
}

// A unit without an output bus 0 gets the same warning as one that refuses the
// format, and loading goes on.
void AUHostEngine::setOutputFormat(AUAudioUnit& unit, const AVAudioFormatPtr& format) {
    NSErrorPtr error;
    auto busses = unit.outputBusses();
    auto bus = busses ? busses->objectAtIndexedSubscript(0) : nullptr;
    if (!bus)
        error = makeError(NSOSStatusErrorDomain, kAudioUnitErr_InvalidElement, "The unit has no output bus 0");
    else if (bus->setFormat(format, &error))
        return;
    hostLog("[SorvaneAUHost] Warning: could not set output format: %s", describeError(error).c_str());
}

AVAudioUnitPtr AUHostEngine::instantiateWithDescription(const AudioComponentDescription& description, uint32_t options,
                                                        NSErrorPtr* outError) {
    // Shared with the completion handler, which may still be unwinding on the
    // platform's thread when the wait below returns.
    struct Result {
        std::binary_semaphore done{0};
        AVAudioUnitPtr unit;
        NSErrorPtr error;
    };
    auto result = std::make_shared<Result>();
    AVAudioUnit::instantiateWithComponentDescription(description, options,
                                                     [result](AVAudioUnitPtr unit, NSErrorPtr error) {
                                                         result->unit = std::move(unit);
                                                         result->error = std::move(error);
                                                         result->done.release();
                                                     });
    result->done.acquire();
    if (!result->unit && outError) *outError = result->error;
    return result->unit;
}

void AUHostEngine::configureInstrument(const AVAudioUnitPtr& avUnit, const AudioComponentDescription& description) {
    if (description.componentType != kAudioUnitType_MusicDevice ||
        description.componentSubType != kAudioUnitSubType_MIDISynth)
        return;
    struct stat bankStat {};
    if (::stat(kSystemSoundBankPath, &bankStat) != 0) {
        hostLog("[SorvaneAUHost] System DLS bank not found at %s; AUMIDISynth may produce silence", kSystemSoundBankPath);
        return;
    }
    AudioUnit handle = avUnit->audioUnit();
    if (!handle) {
        hostLog("[SorvaneAUHost] AVAudioUnit returned NULL audioUnit handle; cannot configure sound bank");
        return;
    }
    OSStatus status = setUInt32Property(handle, kAUMIDISynthProperty_EnablePreload, 1);
    if (status != noErr) hostLog("[SorvaneAUHost] Could not enable AUMIDISynth preload mode: %d", static_cast<int>(status));

    const auto bankURL = NSURL::fileURLWithPath(kSystemSoundBankPath);
    CFURLRef bankRef = bankURL.get();
    status = AudioUnitSetProperty(handle, kMusicDeviceProperty_SoundBankURL, kAudioUnitScope_Global, 0, &bankRef,
                                  sizeof bankRef);
    if (status != noErr)
        hostLog("[SorvaneAUHost] Could not set SoundBankURL on AUMIDISynth: %d", static_cast<int>(status));
    else
        hostLog("[SorvaneAUHost] Loaded default DLS sound bank for AUMIDISynth");
}

void AUHostEngine::primeDefaultProgram(const AVAudioUnitPtr& avUnit, const AudioComponentDescription& description) {
    const bool platformSynth = description.componentType == kAudioUnitType_MusicDevice &&
                               description.componentManufacturer == kAudioUnitManufacturer_Apple &&
                               (description.componentSubType == kAudioUnitSubType_MIDISynth ||
                                description.componentSubType == kAudioUnitSubType_DLSSynth);
    AudioUnit handle = avUnit->audioUnit();
    if (!platformSynth || !handle) return;
    MusicDeviceMIDIEvent(handle, 0xB0, 0, 121, 0);  // bank select MSB: melodic bank
    MusicDeviceMIDIEvent(handle, 0xB0, 32, 0, 0);   // bank select LSB
    MusicDeviceMIDIEvent(handle, 0xC0, 0, 0, 0);    // program 0
    if (description.componentSubType == kAudioUnitSubType_MIDISynth)
        setUInt32Property(handle, kAUMIDISynthProperty_EnablePreload, 0);
}


// ---------------------------------------------------------------------------
// Offline rendering

namespace {

constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kControlChange = 0xB0;
constexpr uint8_t kAllSoundOff = 120;

}  // namespace

AUHostResult AUHostEngine::renderNote(const std::string& pluginId, uint8_t note, uint8_t velocity,
                                      uint64_t durationMs, const std::string& outputPath) {
    LoadedPluginPtr plugin = loadedPluginForId(pluginId);
    if (!plugin)
        return AUHostResult::failed(AUHostEngineError(AUHostEngineErrorRenderPluginNotLoaded, "Plugin not loaded"));
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    // A file that the WAV format cannot describe is refused before anything
    // is written: it would otherwise grow without end.
    const uint64_t noteLength = AUHostLimits::noteFramesForDuration(durationMs);
    if (noteLength > limits_.maxRenderFrames - std::min(limits_.maxRenderFrames, kReleaseTailFrames))
        return AUHostResult::failed(AUHostEngineError(
            AUHostEngineErrorDurationTooLong,
            "Duration too long: at most " + std::to_string(limits_.maxRenderDurationMs()) +
                " ms, so that the note and its release tail fit one WAV file"));
    const uint64_t totalLength = noteLength + kReleaseTailFrames;
    const uint64_t startTime = plugin->streamSampleTime();

    if (startTime != 0) plugin->sendHostMIDI(kControlChange, kAllSoundOff, 0);

    WAVWriterPtr writer = WAVWriter::initWithPath(outputPath, kHostSampleRate, kHostChannels);
    if (!writer)
        return AUHostResult::failed(AUHostEngineError(AUHostEngineErrorWAVWriterFailed, "Failed to create WAV writer"));

    writer->begin();
    plugin->sendHostMIDI(kNoteOn, note, velocity);
    // Note-off goes out before the first block that starts at or after the
    // note's length.
    bool noteOffSent = false;
    auto sendNoteOff = [&](uint64_t done) {
        if (!noteOffSent && done >= noteLength) {
            plugin->sendHostMIDI(kNoteOff, note, 0);
            noteOffSent = true;
        }
        return true;
    };
    AUHostResult result = plugin->renderFrames(*writer, totalLength, 0.0, startTime, sendNoteOff);
    const uint64_t rendered = result.count();
    // A plugin whose process ended or hung fails the request; the file keeps
    // the blocks before.
    if (NSErrorPtr failure = plugin->failure(); failure && result.ok() && !result.isCompleted())
        result = AUHostResult::failed(failure, rendered);
    if (result.ok() && !result.isCompleted() && result.error()) {
        hostLog("[SorvaneAUHost] Render error: %d at frame %lu", static_cast<int>(result.error()->code),
                static_cast<unsigned long>(rendered));
        // An unload from another connection took the render resources away.
        if (plugin->retired()) result = AUHostResult::stopped(rendered, unloadedReason());
    }
    // The file is closed whatever happened, holding exactly the blocks written.
    if (NSErrorPtr endError = writer->end(); endError && result.ok()) result = AUHostResult::failed(endError, rendered);
    plugin->setStreamSampleTime(startTime + rendered);

    if (!result.ok()) {
        hostLog("[SorvaneAUHost] Render to %s failed after %lu frames: %s", outputPath.c_str(),
                static_cast<unsigned long>(rendered), result.error()->localizedDescription.c_str());
        return result;
    }
    hostLog("[SorvaneAUHost] Rendered %lu frames to %s", static_cast<unsigned long>(rendered), outputPath.c_str());
    return result;
}

AUHostResult AUHostEngine::sendMIDI(const std::string& pluginId, uint8_t status, uint8_t data1, uint8_t data2) {
    LoadedPluginPtr plugin = loadedPluginForId(pluginId);
    if (!plugin) return AUHostResult::completed(0);
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    return plugin->sendClientMIDI(status, data1, data2);
}

AudioBufferList* AUHostEngine::allocateBufferListWithChannels(uint32_t channels, uint32_t frameCount) {
    auto* list = static_cast<AudioBufferList*>(std::calloc(1, audioBufferListSize(channels)));
    if (!list) return nullptr;
    list->mNumberBuffers = channels;
    for (uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& buffer = list->mBuffers[c];
        buffer.mNumberChannels = 1;
        buffer.mDataByteSize = frameCount * sizeof(float);
        buffer.mData = std::calloc(frameCount ? frameCount : 1, sizeof(float));
        if (!buffer.mData) {
            freeBufferList(list, c);
            return nullptr;
        }
    }
    return list;
}

void AUHostEngine::freeBufferList(AudioBufferList* list, uint32_t channels) {
    if (!list) return;
    for (uint32_t c = 0; c < channels && c < list->mNumberBuffers; ++c) std::free(list->mBuffers[c].mData);
    std::free(list);
}

// ---------------------------------------------------------------------------
// Ring streaming

// The one active stream. A request keeps its own reference while it works
// with the session; `useLock` serialises everything that touches the ring and
// the sink, so a stop from another connection waits for the request in
// progress (which ends at its next block) and never unmaps the ring under a
// write. Blocks are rendered into the instance's own buffers.
struct AUHostStreamSession {
    uint32_t channels = kHostChannels;
    std::string pluginId;
    SharedMemoryBridgePtr bridge;
    SharedRingSinkPtr sink;
    double sampleTimeOrigin = 0;
    uint64_t renderedFrames = 0;

    std::mutex useLock;
    // Set before a stop waits for useLock: a running render stops at the next block.
    std::atomic<bool> stopped{false};
};

LoadedPluginPtr AUHostEngine::streamingPlugin() const {
    std::lock_guard guard(streamLock_);
    return streaming_.lock();
}

// Maps the file at the path as it is, or creates a ring of max(frames, 1)
// frames there. A file the host creates and cannot use is removed again.
AUHostResult AUHostEngine::openRing(const std::string& ringPath, uint64_t frames, SharedMemoryBridgePtr* bridge) {
    *bridge = SharedMemoryBridge::initWithExistingPath(ringPath);
    if (*bridge) {
        // A file of fewer than two floats cannot hold one frame: every block
        // would be reported as written while nothing reached the ring.
        if ((*bridge)->bufferSize() >= kHostChannels) return AUHostResult::completed();
        const uint64_t bytes = (*bridge)->mappedBytes();
        (*bridge)->unmap();
        bridge->reset();
        return AUHostResult::failed(AUHostEngineError(
            AUHostEngineErrorRingTooSmall, "Ring at " + ringPath + " is too small: " + std::to_string(bytes) +
                                               " bytes cannot hold one frame (" +
                                               std::to_string(kHostChannels * sizeof(float)) + " bytes)"));
    }
    const uint64_t capacityFrames = std::max<uint64_t>(frames, 1);
    if (capacityFrames > limits_.maxRingFrames)
        return AUHostResult::failed(AUHostEngineError(
            AUHostEngineErrorRingTooLarge,
            "Ring too large: at most " + std::to_string(limits_.maxRingFrames) + " frames"));
    *bridge = SharedMemoryBridge::initWithPath(ringPath, capacityFrames * kHostChannels);
    if (!*bridge)
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorRingMapFailed, "Could not map ring at " + ringPath));
    return AUHostResult::completed();
}

AUHostResult AUHostEngine::startStream(const std::string& pluginId, const std::string& ringPath, uint64_t frames) {
    LoadedPluginPtr plugin = loadedPluginForId(pluginId);
    if (!plugin)
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorStartStreamPluginNotLoaded, "Plugin not loaded"));
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    if (streamingPlugin()) stopStream(std::nullopt);

    SharedMemoryBridgePtr bridge;
    if (AUHostResult opened = openRing(ringPath, frames, &bridge); !opened.ok()) return opened;
    SharedRingSinkPtr sink = SharedRingSink::initWithBridge(bridge, kHostChannels);
    if (!sink) {
        bridge->discard();
        return AUHostResult::failed(AUHostEngineError(AUHostEngineErrorRingSinkFailed, "Could not create ring sink"));
    }
    sink->begin();

    auto session = std::make_shared<AUHostStreamSession>();
    session->pluginId = pluginId;
    session->bridge = bridge;
    session->sink = sink;
    session->sampleTimeOrigin = double(plugin->streamSampleTime());
    session->renderedFrames = 0;

    std::shared_ptr<AUHostStreamSession> displaced;
    bool attached = false;
    {
        std::lock_guard guard(streamLock_);
        if (!plugin->retired()) {
            if (LoadedPluginPtr streaming = streaming_.lock()) displaced = streaming->takeStream();
            plugin->attachStream(session);
            streaming_ = plugin;
            attached = true;
        }
    }
    // Another connection started a stream while this one was mapping its
    // ring: there is still only one stream, the one started last.
    if (displaced) finishStream(*displaced);
    // The plugin was unloaded meanwhile: it has no stream to start.
    if (!attached) {
        finishStream(*session);
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorStartStreamPluginNotLoaded, "Plugin not loaded"));
    }

    hostLog("[SorvaneAUHost] Started stream for %s into ring %s (%lu frames capacity)", pluginId.c_str(),
            ringPath.c_str(), static_cast<unsigned long>(bridge->bufferSize() / 2));
    return AUHostResult::completed();
}

AUHostResult AUHostEngine::renderStream(const std::string& pluginId, uint64_t frames) {
    // An id that is not loaded has no stream either.
    LoadedPluginPtr plugin = loadedPluginForId(pluginId);
    std::shared_ptr<AUHostStreamSession> session = plugin ? plugin->stream() : nullptr;
    if (!session)
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorNoActiveStream, "No active stream for plugin"));
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    if (frames > limits_.maxRenderFrames)
        return AUHostResult::failed(AUHostEngineError(
            AUHostEngineErrorTooManyFrames,
            "Too many frames: at most " + std::to_string(limits_.maxRenderFrames) + " per request"));

    std::lock_guard sessionInUse(session->useLock);
    if (session->stopped.load())
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorNoActiveStream, "No active stream for plugin"));
    auto untilStopped = [&](uint64_t) { return !session->stopped.load(std::memory_order_relaxed); };
    AUHostResult result =
        plugin->renderFrames(*session->sink, frames, session->sampleTimeOrigin, session->renderedFrames, untilStopped);
    const uint64_t done = result.count();
    if (NSErrorPtr failure = plugin->failure(); failure && result.ok() && !result.isCompleted())
        result = AUHostResult::failed(failure, done);
    if (!result.ok() && plugin->failure()) {
        hostLog("[SorvaneAUHost] Stream for %s failed at frame %lu: %s", pluginId.c_str(),
                static_cast<unsigned long>(session->renderedFrames + done), result.error()->localizedDescription.c_str());
    } else if (!result.ok()) {
        hostLog("[SorvaneAUHost] Stream write error at frame %lu: %s",
                static_cast<unsigned long>(session->renderedFrames + done),
                result.error()->localizedDescription.c_str());
    } else if (!result.isCompleted() && result.error()) {
        const auto status = static_cast<int>(result.error()->code);
        hostLog("[SorvaneAUHost] Stream render error: %d at frame %lu", status,
                static_cast<unsigned long>(session->renderedFrames + done));
        result = AUHostResult::stopped(
            done, AUHostEngineError(AUHostEngineErrorStreamRenderFailed, "AU render failed: " + std::to_string(status)));
    } else if (!result.isCompleted()) {
        // Ended from another connection: say by what.
        result = AUHostResult::stopped(done, plugin->retired() ? unloadedReason() : streamStoppedReason());
    }
    session->renderedFrames += done;
    plugin->setStreamSampleTime(uint64_t(session->sampleTimeOrigin + double(session->renderedFrames)));
    return result;
}

void AUHostEngine::stopStream(const std::optional<std::string>& pluginId) {
    std::shared_ptr<AUHostStreamSession> session;
    {
        std::lock_guard guard(streamLock_);
        LoadedPluginPtr streaming = streaming_.lock();
        if (!streaming) return;
        session = streaming->stream();
        if (session && pluginId && *pluginId != session->pluginId) return;
        streaming->takeStream();
        streaming_.reset();
    }
    if (session) finishStream(*session);
}

// Ends a session that has left the stream slot: waits for a render in
// progress on another connection (which stops at its next block), then
// releases the ring.
void AUHostEngine::finishStream(AUHostStreamSession& session) {
    session.stopped.store(true);
    std::lock_guard sessionInUse(session.useLock);
    (void)session.sink->end();
    session.bridge->unmap();
    hostLog("[SorvaneAUHost] Stopped stream for %s", session.pluginId.c_str());
}

// ---------------------------------------------------------------------------
// Scheduled MIDI

namespace {

// trunc(origin + sampleTime) as a signed 64-bit time, saturated at the ends.
AUEventSampleTime eventTime(double origin, double sampleTime) {
    const double t = std::trunc(origin + sampleTime);
    if (!(t == t)) return 0;
    if (t <= -9.2233720368547758e18) return std::numeric_limits<AUEventSampleTime>::min();
    if (t >= 9.2233720368547758e18) return std::numeric_limits<AUEventSampleTime>::max();
    return AUEventSampleTime(t);
}

}  // namespace

AUHostResult AUHostEngine::scheduleMidi(const std::vector<AUHostMidiEvent>& events, const std::string& pluginId) {
    LoadedPluginPtr plugin = loadedPluginForId(pluginId);
    if (!plugin)
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorScheduleMidiPluginNotLoaded, "Plugin not loaded"));
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    if (!plugin->takesMIDI())
        return AUHostResult::failed(AUHostEngineError(AUHostEngineErrorNoMidiScheduleBlock,
                                                      "Plugin does not expose a MIDI schedule block"));
    double origin = 0.0;
    if (auto stream = plugin->stream()) origin = stream->sampleTimeOrigin;

    uint64_t scheduled = 0;
    for (const AUHostMidiEvent& event : events) {
        switch (event.kind) {
        case AUHostMidiEvent::NotAnObject:
            return AUHostResult::failed(
                AUHostEngineError(AUHostEngineErrorInvalidMidiEvent, "MIDI event must be an object"), scheduled);
        case AUHostMidiEvent::MissingFields:
            return AUHostResult::failed(
                AUHostEngineError(AUHostEngineErrorInvalidMidiEvent, "MIDI event missing required fields"), scheduled);
        case AUHostMidiEvent::InvalidByte:
            return AUHostResult::failed(AUHostEngineError(AUHostEngineErrorInvalidMidiEvent, event.refusal), scheduled);
        case AUHostMidiEvent::Event: break;
        }
        const AUHostResult handed =
            plugin->scheduleClientMIDI(eventTime(origin, event.sampleTime), event.status, event.data1, event.data2);
        if (!handed.ok())
            return AUHostResult::failed(
                AUHostEngineError(AUHostEngineErrorMidiScheduleFull,
                                  "MIDI schedule full: " + std::to_string(scheduled) + " of " +
                                      std::to_string(events.size()) + " events scheduled; at most " +
                                      std::to_string(plugin->maxWaitingMidiEvents()) +
                                      " may wait for the plugin to render them"),
                scheduled);
        ++scheduled;
    }
    return AUHostResult::completed(scheduled);
}

// ---------------------------------------------------------------------------
// Parameter state and presets

namespace {

// The unit's full state as base64 of a binary property list, or nothing (with
// a log line when the unit has a state that cannot be taken or written).
std::optional<std::string> fullStateBlob(AUAudioUnit& unit) {
    std::optional<PropertyList::Dictionary> state;
    try {
        state = unit.fullState();
    } catch (const NSException& exception) {
        // A unit that cannot give its state costs the blob, not the reply.
        hostLog("[SorvaneAUHost] Could not read fullState: %s", exception.what());
        return std::nullopt;
    }
    if (!state) return std::nullopt;
    NSErrorPtr error;
    const std::optional<NSData> data =
        NSPropertyListSerialization::dataWithPropertyList(*state, NSPropertyListBinaryFormat_v1_0, 0, &error);
    if (!data) {
        hostLog("[SorvaneAUHost] Could not serialise fullState: %s", describeError(error).c_str());
        return std::nullopt;
    }
    return base64EncodedStringWithOptions(*data, 0);
}

}  // namespace

AUHostResult AUHostEngine::getParameterState(const std::string& pluginId, AUHostParameterState* state) {
    LoadedPluginPtr plugin = loadedPluginForId(pluginId);
    if (!plugin)
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorParametersPluginNotLoaded, "Plugin not loaded"));
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    // The plugin may be rendering on another connection meanwhile: parameter
    // values and the full state are the unit's to read from any thread.
    AUAudioUnit& unit = *plugin->audioUnit();
    AUHostParameterState result;
    result.componentDescription = formatComponentDescription(unit.componentDescription());
    result.displayName = unit.audioUnitName().value_or(unit.componentName().value_or(""));
    result.manufacturerName = unit.manufacturerName().value_or("");
    if (AUParameterTreePtr tree = unit.parameterTree())
        for (const AUParameterPtr& parameter : tree->allParameters())
            if (parameter) result.parameters.insert_or_assign(parameter->address(), parameter->value());
    result.presetDataBase64 = fullStateBlob(unit);
    // A plugin process that ended or hung while giving its state fails the
    // request rather than leaving the blob out.
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    if (state) *state = std::move(result);
    return AUHostResult::completed();
}

AUHostResult AUHostEngine::applyFullState(const PropertyList::Dictionary& state, const std::string& pluginId) {
    LoadedPluginPtr plugin = loadedPluginForId(pluginId);
    if (!plugin)
        return AUHostResult::failed(
            AUHostEngineError(AUHostEngineErrorApplyStatePluginNotLoaded, "Plugin not loaded"));
    if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
    const auto rejected = [](const std::string& reason) {
        return AUHostResult::failed(AUHostEngineError(AUHostEngineErrorFullStateRejected,
                                                      reason.empty() ? "AU rejected fullState" : reason));
    };
    // A unit refuses a state by raising; the exception ends here and becomes
    // the request's error. The unit stays loaded with whatever state it kept.
    try {
        plugin->audioUnit()->setFullState(state);
    } catch (const NSException& exception) {
        if (NSErrorPtr failure = plugin->failure()) return AUHostResult::failed(failure);
        return rejected(exception.reason().value_or(""));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& exception) {
        return rejected(exception.what());
    }
    return AUHostResult::completed();
}
