// The host's one plugin engine: the table of loaded plugin instances, the
// engine lock that guards it, the active ring stream, and the error values
// that engine operations hand back.
#pragma once

#include <Platform/AUAudioUnit.h>
#include <Platform/AVAudioUnit.h>
#include <Platform/AudioTypes.h>
#include <Platform/Foundation.h>
#include <Platform/PropertyList.h>

#include "AUHostLimits.h"
#include "AUHostResult.h"
#include "AURenderSink.h"
#include "LoadedPlugin.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Error domain of every error the engine creates itself; errors that come
// from the platform keep their own domain and wording.
inline constexpr const char* AUHostEngineErrorDomain = "com.quenmoor.SorvaneAUHost";

enum AUHostEngineErrorCode : long {
    AUHostEngineErrorInvalidPluginIdentifier = 1,
    AUHostEngineErrorInstantiationFailed = 2,
    AUHostEngineErrorRenderPluginNotLoaded = 3,
    AUHostEngineErrorWAVWriterFailed = 4,
    AUHostEngineErrorParametersPluginNotLoaded = 5,
    AUHostEngineErrorApplyStatePluginNotLoaded = 6,
    AUHostEngineErrorFullStateRejected = 7,
    AUHostEngineErrorStartStreamPluginNotLoaded = 8,
    AUHostEngineErrorRingMapFailed = 9,
    AUHostEngineErrorRingSinkFailed = 10,
    AUHostEngineErrorScheduleMidiPluginNotLoaded = 11,
    AUHostEngineErrorNoMidiScheduleBlock = 12,
    AUHostEngineErrorNoActiveStream = 13,
    AUHostEngineErrorRenderStreamPluginNotLoaded = 14,
    AUHostEngineErrorStreamRenderFailed = 15,
    AUHostEngineErrorInvalidMidiEvent = 16,
    // Refusals and failures of requests the host cannot carry out safely.
    AUHostEngineErrorDurationTooLong = 17,
    AUHostEngineErrorWAVWriteFailed = 18,
    AUHostEngineErrorTooManyFrames = 19,
    AUHostEngineErrorRingTooLarge = 20,
    AUHostEngineErrorRingTooSmall = 21,
    AUHostEngineErrorRingWriteFailed = 22,
    AUHostEngineErrorMidiScheduleFull = 23,
    AUHostEngineErrorOutOfMemory = 24,
    // Why a render or a stream render ended before it was done, when another
    // connection ended it (the results are "stopped", not failures).
    AUHostEngineErrorPluginUnloaded = 25,
    AUHostEngineErrorStreamStopped = 26,
};

// Makes an error of the engine's domain.
NSErrorPtr AUHostEngineError(AUHostEngineErrorCode code, std::string description);

// One element of a "schedule_midi" request's "events", as read from the
// request: an event, or why the element is not one.
struct AUHostMidiEvent {
    enum Kind { Event, NotAnObject, MissingFields, InvalidByte };
    Kind kind = Event;
    // Why an InvalidByte element cannot be sent.
    std::string refusal;
    // Stream frame (or plugin sample time) at which the message acts.
    double sampleTime = 0;
    uint8_t status = 0, data1 = 0, data2 = 0;
};

// What "get_parameters" reports of a loaded plugin.
struct AUHostParameterState {
    // The comma form of the unit's component description.
    std::string componentDescription;
    // Unit name, else component name, else empty.
    std::string displayName;
    // Manufacturer name, else empty.
    std::string manufacturerName;
    // The value of each address of the parameter tree; where addresses repeat,
    // the parameter visited later in the tree's list. Empty without a tree.
    std::map<AUParameterAddress, AUValue> parameters;
    // The full state as a binary property list in base64; nothing when the
    // unit has no full state or it cannot be written as a property list.
    std::optional<std::string> presetDataBase64;
};

// The one active ring stream of the process.
struct AUHostStreamSession;
class SharedMemoryBridge;

// Every operation that can fail returns an AUHostResult (see there); the
// lock order of the host is written down in LoadedPlugin.h.
class AUHostEngine : public std::enable_shared_from_this<AUHostEngine> {
public:
    explicit AUHostEngine(AUHostLimits limits = {});
    ~AUHostEngine();
    AUHostEngine(const AUHostEngine&) = delete;
    AUHostEngine& operator=(const AUHostEngine&) = delete;

    const AUHostLimits& limits() const { return limits_; }

    // --- Plugin table -----------------------------------------------------
    // Files a plugin under an id, replacing (and simply releasing) any
    // instance filed there before.
    void filePlugin(const std::string& pluginId, LoadedPluginPtr plugin);
    // The table entry, or nothing; the caller's reference keeps it alive.
    LoadedPluginPtr loadedPluginForId(const std::string& pluginId) const;
    std::vector<std::string> loadedPluginIds() const;

    void unloadPlugin(const std::string& pluginId);
    void unloadAll();

    AUAudioUnitPtr audioUnitForPluginId(const std::string& pluginId) const;
    AVAudioUnitPtr avAudioUnitForPluginId(const std::string& pluginId) const;
    // Unit name, else component name, else the plugin id; nothing when not loaded.
    std::optional<std::string> displayNameForPluginId(const std::string& pluginId) const;

    // --- Identifiers ------------------------------------------------------
    // "type/subtype/manufacturer" to a description; all fields 0 unless the
    // text has exactly three parts.
    static AudioComponentDescription descriptionFromIdentifier(const std::string& identifier);
    // Space-padded to four bytes, first four UTF-8 bytes packed big-endian.
    static uint32_t fourCharCodeFromString(const std::string& text);
    // "type,subtype,manufacturer,FLAG" with the low 16 bits of the flags.
    static std::string formatComponentDescription(const AudioComponentDescription& description);

    // --- Loading ----------------------------------------------------------
    // Instantiates, configures and files a plugin under pluginId.
    AUHostResult loadPlugin(const std::string& identifier, const std::string& pluginId);
    // Waits for the platform's asynchronous instantiation: the instance, or
    // nothing with the platform's error (which may be nothing too).
    AVAudioUnitPtr instantiateWithDescription(const AudioComponentDescription& description, uint32_t options,
                                              NSErrorPtr* outError);
    // Sound bank and preload mode of the platform's MIDI synthesiser.
    void configureInstrument(const AVAudioUnitPtr& avAudioUnit, const AudioComponentDescription& description);
    // Melodic bank, program 0 on the platform's synthesisers.
    void primeDefaultProgram(const AVAudioUnitPtr& avAudioUnit, const AudioComponentDescription& description);

    // --- Offline rendering --------------------------------------------------
    // Renders one note plus its release tail into a WAV file. Completed or
    // stopped with the frames in the file (why: the plugin's render failed
    // part-way, "AU render failed: <status>", or "The plugin was unloaded");
    // failed when nothing could start or the file could not be written.
    AUHostResult renderNote(const std::string& pluginId, uint8_t note, uint8_t velocity, uint64_t durationMs,
                            const std::string& outputPath);
    // One three-byte message at the start of the plugin's next render call.
    // Completed also when the plugin is not loaded or takes no MIDI (the
    // message is dropped); failed when its MIDI schedule has no room left.
    AUHostResult sendMIDI(const std::string& pluginId, uint8_t status, uint8_t data1, uint8_t data2);
    // Non-interleaved float list, one zero-filled buffer per channel; the
    // caller owns it and frees it with freeBufferList. Nothing when out of memory.
    static AudioBufferList* allocateBufferListWithChannels(uint32_t channels, uint32_t frameCount);
    static void freeBufferList(AudioBufferList* bufferList, uint32_t channels);

    // --- Ring streaming ---------------------------------------------------
    AUHostResult startStream(const std::string& pluginId, const std::string& ringPath, uint64_t frames);
    // Completed, or stopped with the frames written to the ring (why: "AU
    // render failed: <status>", "The stream was stopped" or "The plugin was
    // unloaded" from another connection); failed when nothing could be
    // rendered at all or the ring could not be written.
    AUHostResult renderStream(const std::string& pluginId, uint64_t frames);
    // Stops the active stream (only when it belongs to pluginId, if given).
    void stopStream(const std::optional<std::string>& pluginId);
    // The instance whose stream is the active one, or nothing.
    LoadedPluginPtr streamingPlugin() const;

    // --- Scheduled MIDI -----------------------------------------------------
    // Hands each event to the plugin's MIDI schedule block, in order; events
    // before a bad one (or before the one that finds the schedule full) stay
    // scheduled. The count is the number of events scheduled.
    AUHostResult scheduleMidi(const std::vector<AUHostMidiEvent>& events, const std::string& pluginId);

    // --- Parameter state and presets ------------------------------------------
    // Identity, parameter values and full state of a plugin. Completed with
    // the state filled in, also when the full state cannot be written (which
    // only leaves the blob out, with a log line); failed when not loaded.
    AUHostResult getParameterState(const std::string& pluginId, AUHostParameterState* state);
    // Hands a full state to a plugin. Failed when it is not loaded, or when the
    // unit refuses the state (the exception it raises ends here, as the error).
    AUHostResult applyFullState(const PropertyList::Dictionary& state, const std::string& pluginId);

private:
    AVAudioUnitPtr instantiateForLoading(const std::string& identifier, const AudioComponentDescription& description,
                                         NSErrorPtr* outError);
    static void setOutputFormat(AUAudioUnit& unit, const AVAudioFormatPtr& format);
    void retire(LoadedPlugin& plugin);
    static NSErrorPtr unloadedReason();
    static NSErrorPtr streamStoppedReason();
    AUHostResult openRing(const std::string& ringPath, uint64_t frames, std::shared_ptr<SharedMemoryBridge>* bridge);
    static void finishStream(AUHostStreamSession& session);

    const AUHostLimits limits_;

    // Guards plugins_; held for table operations only, never across a call
    // into a plugin or into the platform.
    mutable std::mutex lock_;
    std::map<std::string, LoadedPluginPtr> plugins_;

    // The instance that has the one active stream (the session hangs off the
    // instance), or none. streamLock_ guards it and every change of an
    // instance's stream, so there is never more than one; it is held for
    // those slot operations only. A request holds its own reference to a
    // session while using it.
    mutable std::mutex streamLock_;
    std::weak_ptr<LoadedPlugin> streaming_;
};
using AUHostEnginePtr = std::shared_ptr<AUHostEngine>;
