// Time per 512-frame run through the LV2 entry (lv2_descriptor -> run, as a
// host calls it) against the unit's own render block called directly, in the
// same run. Both units come from the bundle's extension module, registered
// with a stand-in application on 127.0.0.1:7799 and mapped to streams of
// their own, so the same machine code does the exchange in both; what differs
// is the entry's translation (ports to buffer lists, cycles, time stamps).
#include "FakeApplication.h"
#include "MinimalLV2Host.h"
#include "TestSupport.h"

#include <Platform/AUAudioUnit.h>
#include <Platform/AUViewController.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <fstream>
#include <thread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace effecttest;
namespace fs = std::filesystem;

namespace {

constexpr size_t kRing = 44100;   // one second
constexpr uint32_t kFrames = 512; // one host block
constexpr int kRuns = 30000;      // per measurement
constexpr int kRounds = 21;

template <class F> double nanosecondsPerRun(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRuns; ++r) run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / kRuns;
}

// The unit maps "_in" last; once it is in this process's map the stream is
// about to be published to the render path.
bool mapped(const StreamFiles& stream) {
    const std::string path = stream.path("_in").string();
    const bool found = eventually([&] {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find(path) != std::string::npos) return true;
        return false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return found;
}

HttpReply replyNaming(const StreamFiles& files) {
    return HttpReply::json(nlohmann::json{{"location", files.location.string()}, {"stream", files.name}}.dump());
}

// A unit made as the platform makes it: the extension module's entry, then
// the principal controller's factory.
struct DirectUnit {
    std::unique_ptr<AUViewController> controller;
    AUAudioUnitPtr unit;
};

DirectUnit makeUnitThroughTheExtensionEntry() {
    const std::string module = std::string(SORVANE_LV2_BUNDLE) + "/sorvaneAUfx.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {};
    auto entry = reinterpret_cast<AUExtensionEntryFunction>(::dlsym(handle, AUExtensionEntrySymbol));
    DirectUnit made;
    made.controller.reset(entry());
    auto* factory = dynamic_cast<AUAudioUnitFactory*>(made.controller.get());
    made.unit = factory->createAudioUnitWithComponentDescription(
        {kAudioUnitType_Effect, fourCC("sAfx"), fourCC("Quen"), 0, 0}, nullptr);
    return made;
}

} // namespace

int main() {
    TemporaryDirectory temp;
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    fs::create_directories(temp.path() / "streams");
    StreamFiles streams[2] = {{temp.path() / "streams", "lv2"}, {temp.path() / "streams", "direct"}};
    for (auto& stream : streams) stream.createAll(kRing, 0.5f, 0.125f, 0.0f);

    std::unique_ptr<FakeApplication> application;
    std::atomic<int> served{0};
    try {
        application = std::make_unique<FakeApplication>(
            [&](const HttpRequest&) { return replyNaming(streams[std::min(served++, 1)]); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lv2 entry bench: %s\n", error.what());
        return 1;
    }

    std::vector<float> leftIn(kFrames, 0.25f), rightIn(kFrames, -0.25f), leftOut(kFrames), rightOut(kFrames);

    PluginInstance lv2(44100.0, {.maxBlockLength = int32_t(kFrames), .nominalBlockLength = int32_t(kFrames)});
    if (!lv2.valid() || !mapped(streams[0])) return 1;
    lv2.connect(leftIn.data(), rightIn.data(), leftOut.data(), rightOut.data());
    lv2.activate();

    DirectUnit direct = makeUnitThroughTheExtensionEntry();
    if (!direct.unit || !mapped(streams[1])) return 1;
    if (!direct.unit->allocateRenderResourcesAndReturnError(nullptr)) return 1;
    AURenderBlock render = direct.unit->renderBlock();
    // The pull a host makes: the unit's input list pointed at the host's buffers.
    AURenderPullInputBlock pull = [&](AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount frames,
                                      NSInteger, AudioBufferList* input) -> AUAudioUnitStatus {
        input->mBuffers[0].mData = leftIn.data();
        input->mBuffers[0].mDataByteSize = frames * 4;
        input->mBuffers[1].mData = rightIn.data();
        input->mBuffers[1].mDataByteSize = frames * 4;
        return 0;
    };
    std::vector<unsigned char> listBytes(audioBufferListSize(2));
    auto* output = reinterpret_cast<AudioBufferList*>(listBytes.data());
    output->mNumberBuffers = 2;
    double sampleTime = 0;
    auto renderDirectly = [&] {
        output->mBuffers[0] = {1, kFrames * 4, leftOut.data()};
        output->mBuffers[1] = {1, kFrames * 4, rightOut.data()};
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp timestamp;
        timestamp.mSampleTime = sampleTime;
        timestamp.mFlags = kAudioTimeStampSampleTimeValid;
        render(&flags, &timestamp, kFrames, 0, output, &pull);
        sampleTime += kFrames;
    };

    double bestLV2 = 1e18, bestDirect = 1e18;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which goes first, so neither always runs on a warmer cache.
        if (round % 2 == 0) {
            bestLV2 = std::min(bestLV2, nanosecondsPerRun([&] { lv2.run(kFrames); }));
            bestDirect = std::min(bestDirect, nanosecondsPerRun(renderDirectly));
        } else {
            bestDirect = std::min(bestDirect, nanosecondsPerRun(renderDirectly));
            bestLV2 = std::min(bestLV2, nanosecondsPerRun([&] { lv2.run(kFrames); }));
        }
    }
    lv2.cleanup();
    render = nullptr;
    direct.unit->deallocateRenderResources();
    direct = {};

    // Every run of both went through the exchange: each read position has
    // advanced by all of its frames.
    const float expectedPosition = float((uint64_t(kRounds) * kRuns * kFrames) % kRing);
    for (const auto& stream : streams)
        if (stream.controlWord(0) != expectedPosition) {
            std::fprintf(stderr, "lv2 entry bench: stream %s did not exchange every run\n", stream.name.c_str());
            return 1;
        }
    std::printf("run through the LV2 entry (%u frames):     %8.1f ns per run\n", kFrames, bestLV2);
    std::printf("the unit's render block called directly:  %8.1f ns per run\n", bestDirect);
    std::printf("ratio LV2 entry / render block: %.3f (goal: at most 1.05)\n", bestLV2 / bestDirect);
    return 0;
}
