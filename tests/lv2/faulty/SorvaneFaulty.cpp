// Instruments that misbehave on purpose, to show that a plugin process takes
// the blow instead of the host. Each plays a sine tone per note (velocity
// sets the level, the "gain" control scales it), so that a healthy instance
// is audible; each records what happened to it in the file named by
// SORVANE_LV2_FAULTY_LOG, one line per event:
//
//   faulty            note 1: dereferences a null pointer (SIGSEGV);
//                     note 2: loops for ever in run();
//                     note 3: takes 8 GiB at once and touches every page,
//                     without checking that it got them (a memory cap makes
//                     the allocation fail, and the first write faults);
//                     note 4: prints "out <n>" on standard output and a line
//                     with control characters on standard error;
//   aborts            calls abort() in instantiate;
//   hangs-in-restore  loops for ever in its state restore;
//   exits-in-restore  calls exit(3) in its state restore;
//   thread-bound      makes an object in instantiate that only the thread
//                     that made it may free (as toolkit objects are), and
//                     aborts when cleanup runs on another thread; records
//                     "instantiate main|other", "restore main|other",
//                     "cleanup main|other" (main: the process's first thread);
//   network           opens a UDP socket on all interfaces in instantiate
//                     ("port <n>"), and records each datagram it receives
//                     ("datagram <text>") in run().
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

enum class Kind { Faulty, Aborts, HangsInRestore, ExitsInRestore, ThreadBound, Network };

void record(const std::string& line) {
    const char* path = std::getenv("SORVANE_LV2_FAULTY_LOG");
    if (!path) return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }
const char* whichThread() { return onMainThread() ? "main" : "other"; }

// Stands for a toolkit object: it belongs to the thread that made it.
struct ThreadBoundObject {
    std::thread::id owner = std::this_thread::get_id();
    ~ThreadBoundObject() {
        if (std::this_thread::get_id() != owner) {
            record("cleanup on a foreign thread");
            std::abort();
        }
    }
};

struct Faulty {
    Kind kind;
    double rate;
    const LV2_Atom_Sequence* midi = nullptr;
    const float* gain = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    LV2_URID midiEvent = 0, intType = 0, valueKey = 0;
    double phase = 0, frequency = 440;
    float level = 0;
    int32_t stored = 0;
    ThreadBoundObject* object = nullptr;
    int udp = -1;
};

[[noreturn]] void loopForever() {
    std::atomic<unsigned long> spins{0};
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
}

void takeMemory() {
    constexpr size_t kBytes = size_t(8) << 30;
    auto* memory = static_cast<volatile char*>(std::malloc(kBytes));
    // A plugin that does not check: the write to a failed allocation faults.
    for (size_t i = 0; i < kBytes; i += 4096) memory[i] = 1;
    record("took 8 GiB");
}

void printLines(Faulty& self) {
    static int count = 0;
    std::printf("out %d\n", ++count);
    std::fflush(stdout);
    std::fprintf(stderr, "err \x1b[31mred\r[SorvaneAUHost] forged\n");
    (void)self;
}

void handleNote(Faulty& self, uint8_t note, uint8_t velocity) {
    if (self.kind == Kind::Faulty) {
        switch (note) {
        case 1: {
            record("crashing");
            volatile int* nothing = nullptr;
            *nothing = 1;
            break;
        }
        case 2:
            record("hanging");
            loopForever();
        case 3: takeMemory(); break;
        case 4: printLines(self); break;
        default: break;
        }
    }
    self.frequency = 440.0 * std::pow(2.0, (double(note) - 69.0) / 12.0);
    self.level = float(velocity) / 127.0f;
    self.phase = 0;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const* features) {
    const std::string uri = descriptor->URI;
    Kind kind = Kind::Faulty;
    if (uri == "urn:sorvane:test:lv2:aborts") kind = Kind::Aborts;
    if (uri == "urn:sorvane:test:lv2:hangs-in-restore") kind = Kind::HangsInRestore;
    if (uri == "urn:sorvane:test:lv2:exits-in-restore") kind = Kind::ExitsInRestore;
    if (uri == "urn:sorvane:test:lv2:thread-bound") kind = Kind::ThreadBound;
    if (uri == "urn:sorvane:test:lv2:network") kind = Kind::Network;
    if (kind == Kind::Aborts) {
        record("aborting");
        std::abort();
    }
    LV2_URID_Map* map = nullptr;
    for (int i = 0; features && features[i]; ++i)
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>(features[i]->data);
    if (!map) return nullptr;
    auto* self = new Faulty{kind, rate};
    self->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    self->intType = map->map(map->handle, LV2_ATOM__Int);
    self->valueKey = map->map(map->handle, "urn:sorvane:test:lv2:faulty#value");
    if (kind == Kind::ThreadBound) {
        self->object = new ThreadBoundObject();
        record(std::string("instantiate ") + whichThread());
    }
    if (kind == Kind::Network) {
        self->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (self->udp >= 0 && ::bind(self->udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(self->udp, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            record("port " + std::to_string(ntohs(address.sin_port)));
    }
    return self;
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* self = static_cast<Faulty*>(handle);
    switch (port) {
    case 0: self->midi = static_cast<const LV2_Atom_Sequence*>(data); break;
    case 1: self->gain = static_cast<const float*>(data); break;
    case 2: self->left = static_cast<float*>(data); break;
    case 3: self->right = static_cast<float*>(data); break;
    }
}

void renderTone(Faulty& self, uint32_t from, uint32_t to) {
    const float gain = self.gain ? *self.gain : 0.5f;
    for (uint32_t i = from; i < to; ++i) {
        const float sample = float(std::sin(self.phase)) * self.level * gain;
        self.phase += 2.0 * M_PI * self.frequency / self.rate;
        if (self.left) self.left[i] = sample;
        if (self.right) self.right[i] = sample;
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    auto& self = *static_cast<Faulty*>(handle);
    uint32_t done = 0;
    if (self.midi) {
        LV2_ATOM_SEQUENCE_FOREACH (self.midi, event) {
            if (event->body.type != self.midiEvent || event->body.size < 3) continue;
            const auto* bytes = reinterpret_cast<const uint8_t*>(event + 1);
            const auto frame = uint32_t(std::min<int64_t>(event->time.frames, frames));
            renderTone(self, done, frame);
            done = frame;
            if ((bytes[0] & 0xF0) == 0x90 && bytes[2] > 0) handleNote(self, bytes[1], bytes[2]);
            if ((bytes[0] & 0xF0) == 0x80 || ((bytes[0] & 0xF0) == 0x90 && bytes[2] == 0)) self.level = 0;
        }
    }
    renderTone(self, done, frames);
    if (self.udp >= 0) {
        char datagram[256];
        const ssize_t got = ::recv(self.udp, datagram, sizeof datagram - 1, 0);
        if (got > 0) record("datagram " + std::string(datagram, size_t(got)));
    }
}

void cleanup(LV2_Handle handle) {
    auto* self = static_cast<Faulty*>(handle);
    if (self->kind == Kind::ThreadBound) {
        record(std::string("cleanup ") + whichThread());
        delete self->object;
    }
    if (self->udp >= 0) ::close(self->udp);
    delete self;
}

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const*) {
    auto* self = static_cast<Faulty*>(handle);
    return store(state, self->valueKey, &self->stored, sizeof self->stored, self->intType,
                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const*) {
    auto* self = static_cast<Faulty*>(handle);
    if (self->kind == Kind::ThreadBound) record(std::string("restore ") + whichThread());
    if (self->kind == Kind::HangsInRestore) {
        record("hanging in restore");
        loopForever();
    }
    if (self->kind == Kind::ExitsInRestore) {
        record("exiting in restore");
        std::exit(3);
    }
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* value = retrieve(state, self->valueKey, &size, &type, &flags);
    if (value && size == sizeof(int32_t) && type == self->intType) std::memcpy(&self->stored, value, size);
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_State_Interface state{save, restore};
    return std::strcmp(uri, LV2_STATE__interface) == 0 ? &state : nullptr;
}

#define FAULTY_DESCRIPTOR(name) {"urn:sorvane:test:lv2:" name, instantiate, connectPort, nullptr, run, nullptr, cleanup, extensionData}
const LV2_Descriptor kDescriptors[] = {
    FAULTY_DESCRIPTOR("faulty"),          FAULTY_DESCRIPTOR("aborts"),       FAULTY_DESCRIPTOR("hangs-in-restore"),
    FAULTY_DESCRIPTOR("exits-in-restore"), FAULTY_DESCRIPTOR("thread-bound"), FAULTY_DESCRIPTOR("network"),
};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
