// The baseline of the LV2 benchmark: a minimal direct lilv loop that plays
// one note through an installed LV2 plugin the way the host's "render" does
// (512-frame blocks, note-on before the first block, note-off before the first
// block at or after the note's length, a 22050-frame tail, 16-bit stereo WAV
// through libsndfile) and prints how long the loop and the file took.
//
//   lv2_direct_render <plugin URI> <note> <velocity> <duration ms> <output.wav> [rounds]
//
// Output: "frames <n> seconds <wall seconds> cpu <CPU seconds of the process>"
// of the loop and the file, each the best of the rounds (default 1); the
// plugin is activated anew for each round.
// Features: URID map, options, bounded block length and a worker thread,
// which is all the tested plugins need.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <sndfile.h>

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Frames per run call, and the length of every audio buffer and of the silence buffer; only the
// last block of a note can be shorter.
constexpr uint32_t kBlock = 512;
// Half a second at 44100 Hz, rendered after the note's length so the release is heard.
constexpr uint32_t kTail = 22050;
constexpr double kRate = 44100.0;
// Bytes in each atom buffer; the same number is given to the plugin as its sequence size and to
// lv2_atom_sequence_append_event as the capacity.
constexpr uint32_t kAtomCapacity = 65536;
// Frames of interleaved PCM held before a write. With 512-frame blocks the flush test first passes
// after 32 blocks (16384 + 512 > 16384), so each full write is exactly 16384 frames.
constexpr uint32_t kWriteFrames = 16384;

// IDs are positions in uris plus one, so 0 is never handed out; a deque keeps each stored string
// in place as it grows, so pointers given out by unmap stay valid.
struct URIDs {
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris;
    // A URI seen before gets its old ID back; a new one gets the next number (first URI 1, second
    // 2).
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto* self = static_cast<URIDs*>(handle);
        auto found = self->ids.find(uri);
        if (found != self->ids.end()) return found->second;
        self->uris.emplace_back(uri);
        return self->ids[uri] = LV2_URID(self->uris.size());
    }
    static const char* unmap(LV2_URID_Unmap_Handle handle, LV2_URID id) {
        auto* self = static_cast<URIDs*>(handle);
        // Any ID outside 1..count, 0 included, unmaps to null.
        return id >= 1 && id <= self->uris.size() ? self->uris[id - 1].c_str() : nullptr;
    }
};

// The plugin's work on a thread of its own, answered after the run, as any
// real host does it (some plugins ask for work in every cycle).
struct Worker {
    // Null until main sets it after instantiation; while null, schedule refuses requests and
    // deliver does nothing.
    const LV2_Worker_Interface* interface = nullptr;
    LV2_Handle handle = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    // requests go from schedule (plugin's run) to serve on the worker thread; responses go from
    // respond (inside work) to deliver on the main thread.
    std::deque<std::vector<uint8_t>> requests, responses;
    // Requests queued or being worked on; together with responses it tells busy whether anything
    // is still in flight.
    size_t pending = 0;
    bool stopping = false;
    // Declared last so the mutex, condition variable and queues exist before the thread starts
    // running serve.
    std::thread thread{[this] { serve(); }};

    // Requests still queued when stopping is set are dropped, not worked.
    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    void serve() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return stopping || !requests.empty(); });
            if (stopping) return;
            std::vector<uint8_t> request = std::move(requests.front());
            requests.pop_front();
            // Unlocked during work so respond, which takes the same mutex from inside work, and
            // schedule from the main thread can proceed.
            lock.unlock();
            interface->work(handle, respond, this, uint32_t(request.size()), request.data());
            lock.lock();
            // Decremented only after work returns, so its responses are already queued and busy
            // never sees zero pending with an answer still to come.
            --pending;
        }
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
        auto* self = static_cast<Worker*>(h);
        const auto* bytes = static_cast<const uint8_t*>(data);
        std::lock_guard lock(self->mutex);
        self->responses.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }
    // Copies the request, so the plugin's data need only live for this call.
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
        auto* self = static_cast<Worker*>(h);
        if (!self->interface) return LV2_WORKER_ERR_UNKNOWN;
        const auto* bytes = static_cast<const uint8_t*>(data);
        {
            std::lock_guard lock(self->mutex);
            self->requests.emplace_back(bytes, bytes + size);
            ++self->pending;
        }
        self->wake.notify_one();
        return LV2_WORKER_SUCCESS;
    }
    // Called after every run: responses are taken under the lock, then passed to the plugin
    // outside it; end_run follows even when no response came.
    void deliver() {
        if (!interface) return;
        std::deque<std::vector<uint8_t>> ready;
        {
            std::lock_guard lock(mutex);
            ready.swap(responses);
        }
        for (const auto& response : ready)
            if (interface->work_response) interface->work_response(handle, uint32_t(response.size()), response.data());
        if (interface->end_run) interface->end_run(handle);
    }
    bool busy() {
        std::lock_guard lock(mutex);
        return pending > 0 || !responses.empty();
    }
};

// Scale by 32768, clip, round to nearest (ties to even), NaN to 0, four
// frames at a time: the conversion any careful writer of 16-bit files makes.
void toPCM(const float* left, const float* right, int16_t* out, uint32_t frames) {
    // The chosen scale maps 1.0 to 32768, which high clips to 32767; -1.0 stays -32768.
    const __m128 scale = _mm_set1_ps(32768.0f), low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    auto convert = [&](__m128 x) {
        const __m128 s = _mm_mul_ps(x, scale);
        // cmpord is all-zero for a NaN lane, so the AND turns it into +0.0; the conversion uses
        // the current rounding mode, nearest-even by default (0.5/32768 scales to 0.5 and rounds
        // to 0).
        return _mm_cvtps_epi32(_mm_and_ps(_mm_min_ps(_mm_max_ps(s, low), high), _mm_cmpord_ps(s, s)));
    };
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i l = convert(_mm_loadu_ps(left + i)), r = convert(_mm_loadu_ps(right + i));
        // unpacklo/unpackhi interleave L0 R0 L1 R1 and L2 R2 L3 R3; packs saturates them into
        // eight 16-bit samples in file order.
        const __m128i pairs = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), pairs);
    }
    // Leftover frames when the count is not a multiple of four (the last block of 102 frames
    // leaves 2): left in lane 0, right in lane 1.
    for (; i < frames; ++i) {
        const __m128 pair = _mm_set_ps(0, 0, right[i], left[i]);
        const __m128i converted = _mm_packs_epi32(convert(pair), convert(pair));
        out[2 * i] = int16_t(_mm_extract_epi16(converted, 0));
        out[2 * i + 1] = int16_t(_mm_extract_epi16(converted, 1));
    }
}

struct AtomBuffer {
    // 64-bit words give the 8-byte alignment atoms need; 65536 / 8 = 8192 words.
    std::vector<uint64_t> words = std::vector<uint64_t>(kAtomCapacity / 8);
    LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(words.data()); }
};

// Every thread of the process, the worker's included.
double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "lv2_direct_render: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) return fail("usage: lv2_direct_render URI NOTE VELOCITY DURATION_MS OUTPUT.wav [ROUNDS]");
    // A count that is not a number or below 1 becomes 1.
    const int rounds = argc == 7 ? std::max(1, std::atoi(argv[6])) : 1;
    const std::string uri = argv[1];
    // Values above 255 wrap modulo 256.
    const auto note = uint8_t(std::atoi(argv[2]));
    const auto velocity = uint8_t(std::atoi(argv[3]));
    // Milliseconds to frames, truncated: 1000 ms gives 44100, so total is 66150.
    const uint64_t noteFrames = uint64_t(std::strtoull(argv[4], nullptr, 10) * kRate / 1000.0);
    const uint64_t total = noteFrames + kTail;

    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* uriNode = lilv_new_uri(world, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uriNode);
    if (!plugin) return fail("no plugin " + uri);

    URIDs urids;
    LV2_URID_Map map{&urids, URIDs::map};
    LV2_URID_Unmap unmap{&urids, URIDs::unmap};
    // IDs for the options come from the same table the plugin maps through, so both sides agree on
    // the numbers.
    auto id = [&](const char* text) { return URIDs::map(&urids, text); };
    float sampleRate = float(kRate);
    // The options below point at these locals, so they have to outlive the instance.
    int32_t minBlock = 0, maxBlock = 4096, nominalBlock = kBlock, sequenceSize = kAtomCapacity;
    // The size field 4 is the byte size of the float or 32-bit int each option points at; the
    // all-zero entry ends the list.
    const LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, id(LV2_PARAMETERS__sampleRate), 4, id(LV2_ATOM__Float), &sampleRate},
        {LV2_OPTIONS_INSTANCE, 0, id(LV2_BUF_SIZE__minBlockLength), 4, id(LV2_ATOM__Int), &minBlock},
        {LV2_OPTIONS_INSTANCE, 0, id(LV2_BUF_SIZE__maxBlockLength), 4, id(LV2_ATOM__Int), &maxBlock},
        {LV2_OPTIONS_INSTANCE, 0, id(LV2_BUF_SIZE__nominalBlockLength), 4, id(LV2_ATOM__Int), &nominalBlock},
        {LV2_OPTIONS_INSTANCE, 0, id(LV2_BUF_SIZE__sequenceSize), 4, id(LV2_ATOM__Int), &sequenceSize},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    Worker worker;
    LV2_Worker_Schedule schedule{&worker, Worker::schedule};
    // boundedBlockLength carries no data: it only promises block lengths within the min and max
    // given in the options.
    const LV2_Feature mapFeature{LV2_URID__map, &map}, unmapFeature{LV2_URID__unmap, &unmap},
        optionsFeature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)},
        boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr}, scheduleFeature{LV2_WORKER__schedule, &schedule};
    const LV2_Feature* features[] = {&mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, &scheduleFeature,
                                     nullptr};

    LilvInstance* instance = lilv_plugin_instantiate(plugin, kRate, features);
    if (!instance) return fail("cannot instantiate " + uri);
    // Set after instantiation, so a schedule call made during instantiate returns
    // LV2_WORKER_ERR_UNKNOWN.
    worker.handle = lilv_instance_get_handle(instance);
    worker.interface =
        static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface));

    // Ports: controls at their defaults, MIDI into the first atom input that takes it.
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* midiEvent = lilv_new_uri(world, LV2_MIDI__MidiEvent);
    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    // Ranges the plugin leaves unspecified come back as NaN, which the control case below tests
    // for.
    std::vector<float> values(ports, 0.0f), minimums(ports), maximums(ports), defaults(ports);
    lilv_plugin_get_port_ranges_float(plugin, minimums.data(), maximums.data(), defaults.data());
    std::vector<std::vector<float>> audioBuffers(ports);
    const std::vector<float> silence(kBlock, 0.0f);
    std::vector<AtomBuffer> atoms(ports);
    std::vector<uint32_t> outputs, atomInputs, atomOutputs;
    // Stays -1 when no atom input takes MIDI; the notes are then never sent.
    int midiPort = -1;
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const bool isInput = lilv_port_is_a(plugin, port, input);
        void* buffer = nullptr;
        if (lilv_port_is_a(plugin, port, audio)) {
            // Audio inputs get buffers too, zeroed once and never written here.
            audioBuffers[i].assign(kBlock, 0.0f);
            buffer = audioBuffers[i].data();
            if (!isInput) outputs.push_back(i);
        } else if (lilv_port_is_a(plugin, port, control)) {
            // The default, else the minimum, else 0.
            values[i] = std::isnan(defaults[i]) ? (std::isnan(minimums[i]) ? 0.0f : minimums[i]) : defaults[i];
            buffer = &values[i];
        } else if (lilv_port_is_a(plugin, port, atom)) {
            buffer = atoms[i].words.data();
            (isInput ? atomInputs : atomOutputs).push_back(i);
            if (isInput && midiPort < 0 && lilv_port_supports_event(plugin, port, midiEvent)) midiPort = int(i);
        }
        // Ports of any other type are connected to null.
        lilv_instance_connect_port(instance, i, buffer);
    }
    const LV2_URID sequenceType = id(LV2_ATOM__Sequence), chunkType = id(LV2_ATOM__Chunk), midiType = id(LV2_MIDI__MidiEvent);

    // One run: every atom input is reset to an empty sequence, the MIDI message if any is added at
    // frame 0, every atom output is offered its full capacity, then responses from the worker are
    // delivered.
    auto cycle = [&](uint32_t frames, const uint8_t* message) {
        for (uint32_t i : atomInputs) {
            LV2_Atom_Sequence* seq = atoms[i].sequence();
            seq->atom.type = sequenceType;
            seq->body.unit = 0;
            seq->body.pad = 0;
            // Sets the sequence's size to just its body header, emptying it.
            lv2_atom_sequence_clear(seq);
            if (message && int(i) == midiPort) {
                // event{} zeroes the time, so the event sits at the block's first frame; body
                // leaves room past the 3 MIDI bytes.
                struct {
                    LV2_Atom_Event header;
                    uint8_t body[8];
                } event{};
                event.header.body.type = midiType;
                event.header.body.size = 3;
                std::memcpy(event.body, message, 3);
                lv2_atom_sequence_append_event(seq, kAtomCapacity, &event.header);
            }
        }
        for (uint32_t i : atomOutputs) {
            atoms[i].sequence()->atom.type = chunkType;
            // An output atom's size tells the plugin how much it may write: 65536 - 8 = 65528
            // bytes.
            atoms[i].sequence()->atom.size = kAtomCapacity - sizeof(LV2_Atom);
        }
        lilv_instance_run(instance, frames);
        worker.deliver();
    };

    double best = 0, bestCPU = 0;
    for (int round = 0; round < rounds; ++round) {
        lilv_instance_activate(instance);
        // Work the plugin asks for in its first cycles (loading samples) is done before timing.
        for (int i = 0; i < 16; ++i) {
            cycle(0, nullptr);
            if (!worker.busy()) break;
            while (worker.busy()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                worker.deliver();
            }
        }

        // Timing starts after the warm-up and covers opening, writing and closing the file.
        const auto start = std::chrono::steady_clock::now();
        const double startCPU = processCPUSeconds();
        SF_INFO info{};
        info.samplerate = int(kRate);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        // A new file, as the host makes one: truncating a file in place makes the
        // file system flush it when it is closed.
        std::remove(argv[5]);
        SNDFILE* file = sf_open(argv[5], SFM_WRITE, &info);
        if (!file) return fail(std::string("cannot write ") + argv[5]);
        // Blocks collect into large writes: one write call per block costs more than the plugin.
        std::vector<int16_t> pending(size_t(kWriteFrames) * 2);
        uint32_t buffered = 0;
        const uint8_t noteOn[3] = {0x90, note, velocity}, noteOff[3] = {0x80, note, 0};
        bool offSent = false;
        for (uint64_t done = 0; done < total;) {
            // Up to 512 frames: for 66150 frames, 129 full blocks and then one of 102.
            const auto frames = uint32_t(std::min<uint64_t>(kBlock, total - done));
            const uint8_t* message = done == 0 ? noteOn : nullptr;
            // The note-off goes with the first block starting at or after the note's length: for
            // 44100 frames, the block at 44544. With a duration of 0 it overwrites the note-on, so
            // only the note-off is sent.
            if (!offSent && done >= noteFrames) {
                message = noteOff;
                offSent = true;
            }
            cycle(frames, message);
            const float* left = outputs.empty() ? silence.data() : audioBuffers[outputs[0]].data();
            // The first audio output is left, the second right; one output is written to both
            // channels and none gives silence.
            const float* right = outputs.size() > 1 ? audioBuffers[outputs[1]].data() : left;
            toPCM(left, right, pending.data() + size_t(buffered) * 2, frames);
            buffered += frames;
            // Flushes once another full block would not fit.
            if (buffered + kBlock > kWriteFrames) {
                sf_writef_short(file, pending.data(), buffered);
                buffered = 0;
            }
            done += frames;
        }
        if (buffered) sf_writef_short(file, pending.data(), buffered);
        sf_close(file);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = processCPUSeconds() - startCPU;
        lilv_instance_deactivate(instance);
        // Wall and CPU bests are kept apart and may come from different rounds.
        if (round == 0 || seconds < best) best = seconds;
        if (round == 0 || cpu < bestCPU) bestCPU = cpu;
    }
    std::printf("frames %llu seconds %.6f cpu %.6f\n", (unsigned long long)total, best, bestCPU);

    lilv_instance_free(instance);
    lilv_world_free(world);
    return 0;
}
