// A small LV2 instrument for exact checks of the platform's LV2 hosting. One
// voice: a cosine at the note's pitch (plus a second harmonic whose amount
// is part of the state) that starts at full level on the very frame of its
// note-on and decays exponentially after note-off. It writes what it sees to
// the file named by SORVANE_LV2_PROBE_LOG (at instantiation), one line each:
//
//   instantiate <rate> <maxBlockLength> <nominalBlockLength> <sequenceSize>
//   activate | deactivate
//   event <frame> <b0> <b1> <b2>          a MIDI event, at its absolute frame
//   control <symbol> <value> <frame>      a control input that changed since the last run
//   long-run <frames>                     a run longer than maxBlockLength
//   work <value> <thread>                 worker thread at work (thread: "render" or "other")
//   response <value> <frame>              a worker response, with the frame of its run cycle
//   save <harmonic> <detune> | restore <harmonic> <detune>
//   message <value> <frame>               an atom:Int that came in on the atom input
//                                         (from the plugin's own editor); the stereo
//                                         probe answers it on its atom output "notify"
//                                         with an atom:Int of value + 1
//
// Frames count from activation. Controllers: 20 sets the harmonic (state
// property), 21 the detune in cents (kept in a file of the state), 22 asks the
// worker to double the value (the response is logged).
//
// Plugins of this library (see probe.ttl): probe (stereo), probe-mono, keys
// (a subclass of instrument), needs-feature (requires a feature no host
// has), refuses (instantiate fails, saying so in the host's log), effect
// (not an instrument), odd-port (a port of a kind no host knows, not
// optional). The bundle's other plugins: SorvaneOutputs.cpp, loading.ttl.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Prefix of every plugin URI in kURIs; instantiate tells the plugins apart by substrings of the
// full URI, such as ":refuses" and ":probe-mono".
constexpr const char* kBase = "urn:sorvane:test:lv2:";
// State keys, mapped to URIDs anew in each save and restore call; restore needs both the harmonic
// and the detune-file key, while the label is stored but never read back.
constexpr const char* kHarmonicKey = "urn:sorvane:test:lv2#harmonic";
constexpr const char* kDetuneFileKey = "urn:sorvane:test:lv2#detuneFile";
constexpr const char* kLabelKey = "urn:sorvane:test:lv2#label";

// Port indices as the host connects them; Gain, Tune and Release are consecutive so that
// connectPort can index controls by port - Gain, and OutLeft and OutRight index out by port -
// OutLeft.
enum Port : uint32_t { MidiIn = 0, Gain, Tune, Release, Level, OutLeft, OutRight, Notify };

// One instance: features and URIDs set by instantiate, buffers set by connectPort, and voice state
// shared by run, renderFrames and handleMIDI, while save and restore read and write harmonic and
// detuneCents.
struct Probe {
    bool mono = false;
    double rate = 44100;
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_State_Make_Path* makePath = nullptr;
    // Mapped once at instantiation, so that run and restore compare atom types as plain integers.
    LV2_URID midiEvent = 0, atomInt = 0, atomString = 0, atomPath = 0, atomSequence = 0;
    // Stays -1 when the host offers no such option, which turns off the long-run check in run.
    int32_t maxBlockLength = 0;

    const LV2_Atom_Sequence* midiIn = nullptr;
    // In port order: gain, tune, release.
    const float* controls[3] = {};
    float* level = nullptr;
    float* out[2] = {};
    LV2_Atom_Sequence* notify = nullptr;

    FILE* log = nullptr;
    // Thread of the latest run call; work compares its own thread with it to log "render" or
    // "other".
    std::thread::id renderThread;
    // Frames rendered since activate; logged events and messages add their offset within the block
    // to it.
    uint64_t frame = 0;
    // NaN compares unequal to every value, so the first run after instantiation logs all three
    // controls.
    float lastControl[3] = {NAN, NAN, NAN};

    // -1 means no voice; note-on sets it, activate and controller 120 clear it.
    int note = -1;
    // amplitude is velocity / 127; envelope is 1 from note-on and is multiplied by the decay
    // factor each frame while releasing; phase is in radians, kept below 2π.
    double amplitude = 0, envelope = 0, phase = 0;
    bool releasing = false;
    int harmonic = 0;    // 0..127, state property
    int detuneCents = 0; // -64..63, state file
};

// Lets the compiler check each call's arguments against its printf-style format.
void logLine(Probe* probe, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes nothing when no log file was opened; flushing after each line keeps the file complete for
// a reader while the plugin is still loaded.
void logLine(Probe* probe, const char* format, ...) {
    if (!probe->log) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(probe->log, format, args);
    va_end(args);
    std::fputc('\n', probe->log);
    std::fflush(probe->log);
}

// Returns the first feature with this URI: its data, or the LV2_Feature itself when the data is
// null, so a feature carrying no data still reads as present; nullptr for a null list or no match.
const void* feature(const LV2_Feature* const* features, const char* uri) {
    for (; features && *features; ++features)
        if (std::strcmp((*features)->URI, uri) == 0) return (*features)->data ? (*features)->data : *features;
    return nullptr;
}

// Scans the list up to its zero key; a matching key whose size is not that of an int32 is passed
// over, and the answer is -1 when nothing fits.
int32_t intOption(const LV2_Options_Option* options, LV2_URID key) {
    for (; options && options->key; ++options)
        if (options->key == key && options->size == sizeof(int32_t)) return *static_cast<const int32_t*>(options->value);
    return -1;
}

// Returns null for the refusing plugin and whenever no URID map is offered; otherwise maps the
// URIDs, reads the block-size options and opens the log.
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const* features) {
    if (std::strstr(descriptor->URI, ":refuses")) {
        // Says why through the host's log, as plugins that refuse often do.
        const auto* log = static_cast<const LV2_Log_Log*>(feature(features, LV2_LOG__log));
        // Both are needed because the log level handed to printf is itself a mapped URID.
        const auto* map = static_cast<const LV2_URID_Map*>(feature(features, LV2_URID__map));
        if (log && map) log->printf(log->handle, map->map(map->handle, LV2_LOG__Error), "no instance, as always\n");
        return nullptr;
    }
    auto* probe = new Probe();
    // The stereo probe's URI ends in ":probe" and so lacks ":probe-mono"; every other plugin, keys
    // included, renders in stereo.
    probe->mono = std::strstr(descriptor->URI, ":probe-mono") != nullptr;
    probe->rate = rate;
    probe->map = static_cast<LV2_URID_Map*>(const_cast<void*>(feature(features, LV2_URID__map)));
    // May stay null; handleMIDI then ignores controller 22.
    probe->schedule = static_cast<LV2_Worker_Schedule*>(const_cast<void*>(feature(features, LV2_WORKER__schedule)));
    probe->makePath = static_cast<LV2_State_Make_Path*>(const_cast<void*>(feature(features, LV2_STATE__makePath)));
    // The URID map is the one feature every plugin here requires.
    if (!probe->map) {
        delete probe;
        return nullptr;
    }
    auto map = [&](const char* uri) { return probe->map->map(probe->map->handle, uri); };
    probe->midiEvent = map(LV2_MIDI__MidiEvent);
    probe->atomInt = map(LV2_ATOM__Int);
    probe->atomString = map(LV2_ATOM__String);
    probe->atomPath = map(LV2_ATOM__Path);
    probe->atomSequence = map(LV2_ATOM__Sequence);
    const auto* options = static_cast<const LV2_Options_Option*>(feature(features, LV2_OPTIONS__options));
    probe->maxBlockLength = intOption(options, map(LV2_BUF_SIZE__maxBlockLength));
    // Opened in append mode, so instances made one after another in a test share one file; without
    // the variable every logLine does nothing.
    if (const char* path = std::getenv("SORVANE_LV2_PROBE_LOG")) probe->log = std::fopen(path, "a");
    // Options the host does not offer show as -1, e.g. "instantiate 48000 -1 -1 -1".
    logLine(probe, "instantiate %.0f %d %d %d", rate, probe->maxBlockLength,
            intOption(options, map(LV2_BUF_SIZE__nominalBlockLength)), intOption(options, map(LV2_BUF_SIZE__sequenceSize)));
    return probe;
}

// The mono plugin ignores OutRight, leaving out[1] null, which renderFrames never writes when
// mono; unknown port indices are ignored.
void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* probe = static_cast<Probe*>(handle);
    if (probe->mono && port == OutRight) return;
    switch (port) {
    case MidiIn: probe->midiIn = static_cast<const LV2_Atom_Sequence*>(data); break;
    case Gain:
    case Tune:
    case Release: probe->controls[port - Gain] = static_cast<const float*>(data); break;
    case Level: probe->level = static_cast<float*>(data); break;
    case OutLeft:
    case OutRight: probe->out[port - OutLeft] = static_cast<float*>(data); break;
    case Notify: probe->notify = static_cast<LV2_Atom_Sequence*>(data); break;
    default: break;
    }
}

// Restarts the frame count and silences the voice; harmonic, detune and lastControl survive, so a
// control left unchanged across reactivation is not logged again.
void activate(LV2_Handle handle) {
    auto* probe = static_cast<Probe*>(handle);
    probe->frame = 0;
    probe->note = -1;
    probe->envelope = 0;
    logLine(probe, "activate");
}

void deactivate(LV2_Handle handle) { logLine(static_cast<Probe*>(handle), "deactivate"); }

// Logs every event, filling missing data bytes with 0, then acts only on three-byte messages; the
// channel is masked off, so 0x91 60 100 starts note 60 at amplitude 100 / 127 ≈ 0.787.
void handleMIDI(Probe* probe, const uint8_t* bytes, uint32_t size, uint64_t frame) {
    logLine(probe, "event %llu %u %u %u", (unsigned long long)frame, bytes[0], size > 1 ? bytes[1] : 0,
            size > 2 ? bytes[2] : 0);
    if (size < 3) return;
    const uint8_t kind = bytes[0] & 0xF0;
    if (kind == 0x90 && bytes[2] > 0) {
        probe->note = bytes[1];
        probe->amplitude = bytes[2] / 127.0;
        probe->envelope = 1.0;
        probe->phase = 0.0;
        probe->releasing = false;
    } else if ((kind == 0x80 || kind == 0x90) && bytes[1] == probe->note) {
        // Reached by note-off and by note-on with velocity 0; a note-off for 62 while 60 sounds
        // changes nothing.
        probe->releasing = true;
    } else if (kind == 0xB0 && bytes[1] == 20) {
        // 0..127, scaled by 1 / 127 when mixed into the second harmonic.
        probe->harmonic = bytes[2];
    } else if (kind == 0xB0 && bytes[1] == 21) {
        // Centred on 64: 64 gives 0 cents, 0 gives -64 and 127 gives +63.
        probe->detuneCents = int(bytes[2]) - 64;
    } else if (kind == 0xB0 && bytes[1] == 22 && probe->schedule) {
        // The raw value goes to the worker, which answers with its double; without the schedule
        // feature this controller does nothing.
        const int32_t value = bytes[2];
        probe->schedule->schedule_work(probe->schedule->handle, sizeof value, &value);
    } else if (kind == 0xB0 && bytes[1] == 120) {
        // Silences at once, with no release tail.
        probe->note = -1;
        probe->envelope = 0;
    }
}

// Fills frames [from, to) of the outputs. The per-frame decay factor makes the envelope fall by a
// factor of e every release seconds: release 0.5 at 48000 Hz gives exp(-1 / 24000); the floor of 1
// ms keeps zero or negative values from dividing by zero.
void renderFrames(Probe* probe, uint32_t from, uint32_t to) {
    const double gain = *probe->controls[0];
    const double tune = *probe->controls[1];
    const double decay = std::exp(-1.0 / (std::max(double(*probe->controls[2]), 0.001) * probe->rate));
    for (uint32_t i = from; i < to; ++i) {
        double value = 0;
        // Below 1e-4 the voice is silent and its phase stops, though note stays set.
        if (probe->note >= 0 && probe->envelope > 1e-4) {
            // The sample is taken before the phase advances, so a note's first frame is level × (1
            // + harmonic / 127), its full level.
            const double level = gain * probe->amplitude * probe->envelope;
            value = level * (std::cos(probe->phase) + probe->harmonic / 127.0 * std::cos(2 * probe->phase));
            // Semitones from note 69 at 440 Hz, with tune in semitones and detune in hundredths:
            // note 81, tune 0, detune 0 gives pitch 12 and 880 Hz.
            const double pitch = probe->note - 69 + tune + probe->detuneCents / 100.0;
            probe->phase = std::fmod(probe->phase + 2 * M_PI * 440.0 * std::pow(2.0, pitch / 12.0) / probe->rate, 2 * M_PI);
            if (probe->releasing) probe->envelope *= decay;
        }
        // The right channel is half the left, so a test can tell the two channels apart.
        probe->out[0][i] = float(value);
        if (!probe->mono) probe->out[1][i] = float(value * 0.5);
    }
}

// Splits the block at each non-message event, so that an event at offset t changes the sound from
// frame t on; atom:Int messages are answered on notify and split nothing.
void run(LV2_Handle handle, uint32_t frames) {
    auto* probe = static_cast<Probe*>(handle);
    // Recorded on each run, so that work can tell whether it is called from within run.
    probe->renderThread = std::this_thread::get_id();
    static const char* symbols[3] = {"gain", "tune", "release"};
    for (int c = 0; c < 3; ++c) {
        const float value = *probe->controls[c];
        // The negated equality also logs every run while a control is NaN.
        if (!(value == probe->lastControl[c])) logLine(probe, "control %s %g %llu", symbols[c], value, (unsigned long long)probe->frame);
        probe->lastControl[c] = value;
    }
    // Checked only when the host gave maxBlockLength.
    if (probe->maxBlockLength > 0 && frames > uint32_t(probe->maxBlockLength)) logLine(probe, "long-run %u", frames);
    // The host offers the output's capacity as the size of its atom.
    const uint32_t notifyCapacity = probe->notify ? probe->notify->atom.size : 0;
    // Empties the output sequence before any answer is appended; the capacity was read before
    // atom.size is overwritten here.
    if (probe->notify) {
        probe->notify->atom.type = probe->atomSequence;
        probe->notify->atom.size = sizeof(LV2_Atom_Sequence_Body);
        probe->notify->body.unit = 0;
        probe->notify->body.pad = 0;
    }
    // First frame of the block not yet rendered.
    uint32_t done = 0;
    LV2_ATOM_SEQUENCE_FOREACH (probe->midiIn, event) {
        if (event->body.type == probe->atomInt && event->body.size == sizeof(int32_t)) {
            const int32_t value = reinterpret_cast<const LV2_Atom_Int*>(&event->body)->body;
            logLine(probe, "message %d %llu", value, (unsigned long long)(probe->frame + event->time.frames));
            // Without a connected notify port a message is only logged.
            if (!probe->notify) continue;
            // Event header followed by the Int body padded to 8 bytes, as events in an atom
            // sequence are padded; an append that finds no room leaves the answer out.
            struct {
                LV2_Atom_Event header;
                int32_t value;
                int32_t pad;
            } answer{};
            // The answer carries the same frame offset as the message.
            answer.header.time.frames = event->time.frames;
            answer.header.body.type = probe->atomInt;
            answer.header.body.size = sizeof(int32_t);
            answer.value = value + 1;
            lv2_atom_sequence_append_event(probe->notify, notifyCapacity, &answer.header);
            continue;
        }
        // Times past the block's end are clamped to frames: in a 256-frame block an event at 300
        // is handled after all 256 frames are rendered; a time earlier than done renders nothing
        // more and takes effect at done.
        const auto at = uint32_t(std::min<int64_t>(event->time.frames, frames));
        renderFrames(probe, done, std::max(done, at));
        done = std::max(done, at);
        // MIDI is handled at its absolute frame, probe->frame + at.
        if (event->body.type == probe->midiEvent)
            handleMIDI(probe, reinterpret_cast<const uint8_t*>(event + 1), event->body.size, probe->frame + at);
    }
    // Renders what follows the last event, or the whole block when none came.
    renderFrames(probe, done, frames);
    // Reports the envelope, not the amplitude: 1 while a note is held, 0 after activate.
    if (probe->level) *probe->level = float(probe->envelope);
    // Advanced only after every line of this block is logged, so those lines count from the
    // block's start.
    probe->frame += frames;
}

// Closes the log before freeing the instance.
void cleanup(LV2_Handle handle) {
    auto* probe = static_cast<Probe*>(handle);
    if (probe->log) std::fclose(probe->log);
    delete probe;
}

// Checks the payload size, logs whether it runs on the thread of the latest run, and answers the
// doubled value: controller 22 with value 21 logs "work 21" and then "response 42".
LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle respondHandle,
                       uint32_t size, const void* data) {
    auto* probe = static_cast<Probe*>(handle);
    if (size != sizeof(int32_t)) return LV2_WORKER_ERR_UNKNOWN;
    int32_t value;
    std::memcpy(&value, data, sizeof value);
    logLine(probe, "work %d %s", value, std::this_thread::get_id() == probe->renderThread ? "render" : "other");
    const int32_t doubled = value * 2;
    return respond(respondHandle, sizeof doubled, &doubled);
}

// Logs probe->frame as it stands when the host delivers the response.
LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* data) {
    auto* probe = static_cast<Probe*>(handle);
    if (size != sizeof(int32_t)) return LV2_WORKER_ERR_UNKNOWN;
    int32_t value;
    std::memcpy(&value, data, sizeof value);
    logLine(probe, "response %d %llu", value, (unsigned long long)probe->frame);
    return LV2_WORKER_SUCCESS;
}

const LV2_State_Map_Path* mapPathOf(const LV2_Feature* const* features) {
    return static_cast<const LV2_State_Map_Path*>(feature(features, LV2_STATE__mapPath));
}

// Needs mapPath, makePath and freePath, and stores nothing without them; stores the harmonic as an
// atom:Int, a label string, and the abstract path of a file holding the detune.
LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const* features) {
    auto* probe = static_cast<Probe*>(handle);
    const auto* mapPath = mapPathOf(features);
    const auto* makePath = static_cast<const LV2_State_Make_Path*>(feature(features, LV2_STATE__makePath));
    const auto* freePath = static_cast<const LV2_State_Free_Path*>(feature(features, LV2_STATE__freePath));
    if (!mapPath || !makePath || !freePath) return LV2_STATE_ERR_NO_FEATURE;
    auto map = [&](const char* uri) { return probe->map->map(probe->map->handle, uri); };
    const int32_t harmonic = probe->harmonic;
    store(state, map(kHarmonicKey), &harmonic, sizeof harmonic, probe->atomInt, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    // sizeof counts the closing NUL, which an atom:String value includes.
    const char label[] = "probe";
    store(state, map(kLabelKey), label, sizeof label, probe->atomString, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    // The host turns this relative name into an absolute path in the state's directory.
    char* path = makePath->path(makePath->handle, "probe/detune.txt");
    if (!path) return LV2_STATE_ERR_NO_FEATURE;
    // A file that cannot be opened is not written, yet its path is still stored; restore then
    // fails to read it.
    if (FILE* file = std::fopen(path, "w")) {
        std::fprintf(file, "%d\n", probe->detuneCents);
        std::fclose(file);
    }
    // Stores the abstract form so that the state can move; strlen + 1 keeps the NUL.
    char* abstract = mapPath->abstract_path(mapPath->handle, path);
    store(state, map(kDetuneFileKey), abstract, std::strlen(abstract) + 1, probe->atomPath,
          LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    // Both strings came from the host and go back through its freePath.
    freePath->free_path(freePath->handle, abstract);
    freePath->free_path(freePath->handle, path);
    logLine(probe, "save %d %d", probe->harmonic, probe->detuneCents);
    return LV2_STATE_SUCCESS;
}

// Changes nothing unless both the harmonic and a readable detune file are found, so an incomplete
// state leaves the current values in place.
LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const* features) {
    auto* probe = static_cast<Probe*>(handle);
    auto map = [&](const char* uri) { return probe->map->map(probe->map->handle, uri); };
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* value = retrieve(state, map(kHarmonicKey), &size, &type, &flags);
    // The harmonic must be exactly one atom:Int.
    if (!value || size != sizeof(int32_t) || type != probe->atomInt) return LV2_STATE_ERR_NO_PROPERTY;
    const int32_t harmonic = *static_cast<const int32_t*>(value);
    const char* abstract = static_cast<const char*>(retrieve(state, map(kDetuneFileKey), &size, &type, &flags));
    const auto* mapPath = mapPathOf(features);
    if (!abstract || type != probe->atomPath || !mapPath) return LV2_STATE_ERR_NO_PROPERTY;
    char* path = mapPath->absolute_path(mapPath->handle, abstract);
    int detune = 0;
    FILE* file = path ? std::fopen(path, "r") : nullptr;
    const bool read = file && std::fscanf(file, "%d", &detune) == 1;
    if (file) std::fclose(file);
    std::free(path);
    // The file must begin with an integer.
    if (!read) return LV2_STATE_ERR_NO_PROPERTY;
    probe->harmonic = harmonic;
    probe->detuneCents = detune;
    logLine(probe, "restore %d %d", probe->harmonic, probe->detuneCents);
    return LV2_STATE_SUCCESS;
}

// Every plugin here gets the same worker and state interfaces; the worker interface has no
// end_run.
const void* extensionData(const char* uri) {
    static const LV2_Worker_Interface worker{work, workResponse, nullptr};
    static const LV2_State_Interface state{save, restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

// Index order of the descriptors; as namespace-scope strings they keep the c_str pointers in
// kDescriptors valid for as long as the library is loaded, and being defined first they are built
// before kDescriptors.
const std::string kURIs[] = {std::string(kBase) + "probe",         std::string(kBase) + "probe-mono",
                             std::string(kBase) + "keys",          std::string(kBase) + "needs-feature",
                             std::string(kBase) + "refuses",       std::string(kBase) + "effect",
                             std::string(kBase) + "odd-port"};

LV2_Descriptor makeDescriptor(const std::string& uri) {
    return LV2_Descriptor{uri.c_str(), instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};
}

// Descriptor i serves kURIs[i].
const LV2_Descriptor kDescriptors[] = {makeDescriptor(kURIs[0]), makeDescriptor(kURIs[1]), makeDescriptor(kURIs[2]),
                                       makeDescriptor(kURIs[3]), makeDescriptor(kURIs[4]), makeDescriptor(kURIs[5]),
                                       makeDescriptor(kURIs[6])};

} // namespace

// Null past the seventh descriptor ends the host's enumeration.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
