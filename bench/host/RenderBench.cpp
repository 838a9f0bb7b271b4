// Offline rendering: a 10-second "render" of the platform's DLS instrument
// through the host process (request, render, WAV file, reply) against the
// same instrument rendered in this process by a minimal loop that sends the
// same MIDI at the same blocks into the same kind of WAV file (WAVWriter):
// the same work the host's request does, without the host. Runs of the three
// sides interleave, each run in another order, and the best run of each side
// is compared (the machine is shared, and the best run is the one least
// disturbed by other work); the program and the host share one processor
// (runOnOneProcessor). The goal (the host keeps at least 95% of the
// direct loop's throughput) is judged by CPU time: every thread of the host
// for the request, from the scheduler's account, against the thread of the
// direct loop with its file. Wall time on a busy machine mostly measures how
// long the host's thread waits to be scheduled after the socket wakes it;
// those ratios are printed too, with the host's real-time factor, and so is
// the direct loop without a file (for scale: the file costs more than the
// instrument when the note decays). Two notes are measured, each labelled: a
// piano note that decays to silence early (the instrument then costs next to
// nothing, so the request's fixed costs show at their largest) and a
// sustained strings note (closer to a real instrument).
#include "BenchHost.h"
#include "WAVWriter.h"

#include <Platform/AVAudioUnit.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <semaphore>
#include <vector>

namespace {

using namespace hostbench;

constexpr uint64_t kDurationMs = 10000;
constexpr uint64_t kNoteFrames = kDurationMs * 44100 / 1000;
constexpr uint64_t kTotalFrames = kNoteFrames + 22050;
constexpr uint32_t kBlock = 512;
// Runs of each side per note (a run takes a few milliseconds); a first
// argument asks for another number (on a busy machine more runs make an
// undisturbed best run likelier).
int runs = 100;

// The instrument as the host sets it up: stereo 44100 Hz, render resources,
// melodic bank, program 0.
struct DirectSynth {
    AVAudioUnitPtr avUnit;
    AURenderBlock render;
    AUScheduleMIDIEventBlock schedule;
    uint64_t sampleTime = 0;
    std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
    std::vector<unsigned char> listStorage = std::vector<unsigned char>(audioBufferListSize(2));

    DirectSynth() {
        std::binary_semaphore done{0};
        AudioComponentDescription description{kAudioUnitType_MusicDevice, kAudioUnitSubType_DLSSynth,
                                              kAudioUnitManufacturer_Apple, 0, 0};
        AVAudioUnit::instantiateWithComponentDescription(description, kAudioComponentInstantiation_LoadInProcess,
                                                         [&](AVAudioUnitPtr unit, NSErrorPtr) {
                                                             avUnit = unit;
                                                             done.release();
                                                         });
        done.acquire();
        if (!avUnit) die("cannot instantiate the DLS instrument");
        auto unit = avUnit->auAudioUnit();
        NSErrorPtr error;
        unit->outputBusses()->objectAtIndexedSubscript(0)->setFormat(
            AVAudioFormat::initStandardFormatWithSampleRate(44100, 2), &error);
        if (!unit->allocateRenderResourcesAndReturnError(&error)) die("cannot allocate render resources");
        MusicDeviceMIDIEvent(avUnit->audioUnit(), 0xB0, 0, 121, 0);
        MusicDeviceMIDIEvent(avUnit->audioUnit(), 0xB0, 32, 0, 0);
        MusicDeviceMIDIEvent(avUnit->audioUnit(), 0xC0, 0, 0, 0);
        render = unit->renderBlock();
        schedule = unit->scheduleMIDIEventBlock();
    }

    void send(uint8_t status, uint8_t data1, uint8_t data2) {
        const uint8_t bytes[3] = {status, data1, data2};
        schedule(AUEventSampleTimeImmediate, 0, 3, bytes);
    }

    // Largest absolute sample of the last block rendered.
    float lastPeak() const {
        float peak = 0;
        for (float v : left) peak = std::max(peak, std::abs(v));
        return peak;
    }

    // Renders the note, handing each block to the sink when there is one;
    // returns the peak of its first second.
    float renderNote(AURenderSink* sink = nullptr) {
        float peak = 0;
        if (sampleTime != 0) send(0xB0, 120, 0);
        send(0x90, 60, 100);
        auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
        bool noteOffSent = false;
        for (uint64_t done = 0; done < kTotalFrames;) {
            const auto frames = uint32_t(std::min<uint64_t>(kTotalFrames - done, kBlock));
            if (!noteOffSent && done >= kNoteFrames) {
                send(0x80, 60, 0);
                noteOffSent = true;
            }
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, frames * 4, left.data()};
            list->mBuffers[1] = {1, frames * 4, right.data()};
            AudioUnitRenderActionFlags flags = 0;
            AudioTimeStamp time{};
            time.mSampleTime = double(sampleTime + done);
            time.mFlags = kAudioTimeStampSampleTimeValid;
            if (render(&flags, &time, frames, 0, list, nullptr) != noErr) die("direct render failed");
            if (sink && sink->writeBlock(list, frames, time.mSampleTime)) die("the WAV file could not be written");
            if (done < 44100) peak = std::max(peak, lastPeak());
            done += frames;
        }
        sampleTime += kTotalFrames;
        return peak;
    }
};

// This program, every thread and process it starts afterwards, and so the
// host, run on the processor this thread runs on now. Both sides then find
// the caches as the other sides' runs left them; otherwise the host's thread,
// woken by its socket, may run on another processor whose caches hold
// nothing of its instrument, while the direct loop always runs where it ran
// last. Every side's CPU time still counts whole.
void runOnOneProcessor() {
    const int processor = sched_getcpu();
    if (processor < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
}

double best(const std::vector<double>& seconds) { return *std::min_element(seconds.begin(), seconds.end()); }

// One note played the same way by the host and by the direct loop, with the
// instrument on the given program of the melodic bank.
struct Scenario {
    const char* label;
    uint8_t program;
};

void measure(BenchHost& host, DirectSynth& direct, const Scenario& scenario) {
    // The program reaches the host's instance as a scheduled event before the
    // render, the direct instance straight through its schedule block; the
    // render's all-sound-off leaves the program in place for every run.
    host.ok({{"cmd", "schedule_midi"},
             {"id", "synth"},
             {"events", nlohmann::json::array({{{"sample_time", 0}, {"status", 0xC0}, {"data1", scenario.program},
                                                {"data2", 0}}})}});
    direct.send(0xC0, scenario.program, 0);

    const nlohmann::json render = {{"cmd", "render"}, {"id", "synth"}, {"note", 60}, {"velocity", 100},
                                   {"duration_ms", kDurationMs}, {"output", host.file("note.wav")}};
    if (direct.renderNote() < 0.01f) die("the direct loop renders silence");

    // Each side's best run, by wall time and by CPU time.
    struct Side {
        std::vector<double> wall, cpu;
        double wallRate() const { return double(kTotalFrames) / best(wall); }
        double cpuRate() const { return double(kTotalFrames) / best(cpu); }
    } hostSide, directSide, fileSide;
    const auto runHost = [&] {
        // The host's account is read from /proc, outside the wall time.
        const double cpuStart = host.cpuSeconds();
        const auto start = Clock::now();
        auto reply = host.ok(render);
        hostSide.wall.push_back(secondsSince(start));
        hostSide.cpu.push_back(host.cpuSeconds() - cpuStart);
        if (reply["frames"] != kTotalFrames) die("unexpected frame count " + reply.dump());
    };
    const auto runDirect = [&] {
        const auto start = Clock::now();
        const double cpuStart = threadCpuSeconds();
        direct.renderNote();
        directSide.cpu.push_back(threadCpuSeconds() - cpuStart);
        directSide.wall.push_back(secondsSince(start));
    };
    const auto runDirectFile = [&] {
        const auto start = Clock::now();
        const double cpuStart = threadCpuSeconds();
        {
            auto writer = WAVWriter::initWithPath(host.file("direct.wav"), 44100, 2);
            if (!writer) die("cannot create the direct WAV file");
            writer->begin();
            direct.renderNote(writer.get());
            if (writer->end()) die("the WAV file could not be completed");
        }
        fileSide.cpu.push_back(threadCpuSeconds() - cpuStart);
        fileSide.wall.push_back(secondsSince(start));
    };
    const std::function<void()> sides[3] = {runHost, runDirect, runDirectFile};
    // One unmeasured run of each warms caches and the page cache of the files.
    for (const auto& side : sides) side();
    for (Side* side : {&hostSide, &directSide, &fileSide}) {
        side->wall.clear();
        side->cpu.clear();
    }
    // Every order of the three in turn, so that no side always follows the
    // same other one (and finds the caches as that one left them).
    int order[3] = {0, 1, 2};
    for (int run = 0; run < runs; ++run) {
        for (int i : order) sides[i]();
        std::next_permutation(std::begin(order), std::end(order));
    }
    const double cpuRatio = hostSide.cpuRate() / fileSide.cpuRate();
    std::printf("offline render, %s (program %u), %llu frames (10 s note + 0.5 s tail), best of %d interleaved runs each\n",
                scenario.label, unsigned(scenario.program), (unsigned long long)kTotalFrames, runs);
    std::printf("  %-36s %14s %9s %14s\n", "", "frames/s CPU", "", "frames/s wall");
    const auto row = [](const char* name, const Side& side) {
        std::printf("  %-36s %14.0f %9s %14.0f  real-time factor %7.1f\n", name, side.cpuRate(), "",
                    side.wallRate(), side.wallRate() / 44100.0);
    };
    row("host \"render\" (socket + WAV file):", hostSide);
    row("direct loop + WAVWriter file:", fileSide);
    row("direct loop, no file (for scale):", directSide);
    std::printf("  CPU time, best run: host %.3f ms, direct + file %.3f ms\n", best(hostSide.cpu) * 1e3,
                best(fileSide.cpu) * 1e3);
    std::printf("  ratio host/(direct + file), CPU time: %.3f (goal >= 0.95: %s)\n", cpuRatio,
                cpuRatio >= 0.95 ? "met" : "missed");
    std::printf("  ratio host/(direct + file), wall time: %.3f\n", hostSide.wallRate() / fileSide.wallRate());
    std::printf("  ratio host/direct without a file, wall time: %.3f\n", hostSide.wallRate() / directSide.wallRate());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::atoi(argv[1]) > 0) runs = std::atoi(argv[1]);
    // The host, started below, inherits this.
    runOnOneProcessor();
    BenchHost host;
    host.ok({{"cmd", "load"}, {"plugin", "aumu/dls /appl"}, {"id", "synth"}});
    DirectSynth direct;
    // The piano's note decays to silence within a few seconds, after which
    // the instrument costs almost nothing and the host's fixed costs show at
    // their largest; the strings sustain (two oscillators and a filter) for
    // the whole note, which is closer to what a real instrument costs.
    for (const Scenario& scenario : {Scenario{"decaying piano note", 0}, Scenario{"sustained strings note", 48}})
        measure(host, direct, scenario);
    return 0;
}
