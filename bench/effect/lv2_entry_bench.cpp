// Time per 512-frame run through the LV2 entry (lv2_descriptor -> run, as a
// host calls it) against the unit's own render block called directly, in the
// same run. Every unit comes from the bundle's extension module, registered
// with a stand-in application on 127.0.0.1:7799 and mapped to a stream of its
// own, so the same machine code does the exchange everywhere; what differs is
// the entry's translation (ports to buffer lists, cycles, time stamps). Two
// units of each kind, made in the order LV2, direct, direct, LV2, so that
// neither kind always gets the memory of the first or the last made.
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
#include <functional>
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
    const bool found = waitUntil([&] {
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

// The host's buffers, shared by every unit.
struct Buffers {
    std::vector<float> leftIn = std::vector<float>(kFrames, 0.25f), rightIn = std::vector<float>(kFrames, -0.25f);
    std::vector<float> leftOut = std::vector<float>(kFrames), rightOut = std::vector<float>(kFrames);
};

// A run as a host makes it through lilv: an inline call through the descriptor.
class ThroughTheEntry {
public:
    explicit ThroughTheEntry(Buffers& buffers)
        : instance_(44100.0, {.maxBlockLength = int32_t(kFrames), .nominalBlockLength = int32_t(kFrames)}) {
        instance_.connect(buffers.leftIn.data(), buffers.rightIn.data(), buffers.leftOut.data(),
                          buffers.rightOut.data());
        instance_.activate();
    }
    bool valid() const { return instance_.valid(); }
    void run() { instance_.descriptor()->run(instance_.handle(), kFrames); }

private:
    PluginInstance instance_;
};

// A unit made as the platform makes it (the extension module's entry, then
// the principal controller's factory), its render block called directly with
// a pull that points the unit's input list at the host's buffers.
class RenderBlockDirectly {
public:
    explicit RenderBlockDirectly(Buffers& buffers) : buffers_(buffers), listBytes_(audioBufferListSize(2)) {
        const std::string module = std::string(SORVANE_LV2_BUNDLE) + "/sorvaneAUfx.so";
        void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        auto entry = reinterpret_cast<AUExtensionEntryFunction>(::dlsym(handle, AUExtensionEntrySymbol));
        controller_.reset(entry());
        auto* factory = dynamic_cast<AUAudioUnitFactory*>(controller_.get());
        unit_ = factory->createAudioUnitWithComponentDescription(
            {kAudioUnitType_Effect, fourCC("sAfx"), fourCC("Quen"), 0, 0}, nullptr);
        if (!unit_ || !unit_->allocateRenderResourcesAndReturnError(nullptr)) return;
        render_ = unit_->renderBlock();
        pull_ = [this](AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount frames, NSInteger,
                       AudioBufferList* input) -> AUAudioUnitStatus {
            input->mBuffers[0].mData = buffers_.leftIn.data();
            input->mBuffers[0].mDataByteSize = frames * 4;
            input->mBuffers[1].mData = buffers_.rightIn.data();
            input->mBuffers[1].mDataByteSize = frames * 4;
            return 0;
        };
        reinterpret_cast<AudioBufferList*>(listBytes_.data())->mNumberBuffers = 2;
    }
    ~RenderBlockDirectly() {
        render_ = nullptr;
        if (unit_) unit_->deallocateRenderResources();
    }
    bool valid() const { return bool(render_); }
    void run() {
        auto* output = reinterpret_cast<AudioBufferList*>(listBytes_.data());
        output->mBuffers[0] = {1, kFrames * 4, buffers_.leftOut.data()};
        output->mBuffers[1] = {1, kFrames * 4, buffers_.rightOut.data()};
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp timestamp;
        timestamp.mSampleTime = sampleTime_;
        timestamp.mFlags = kAudioTimeStampSampleTimeValid;
        render_(&flags, &timestamp, kFrames, 0, output, &pull_);
        sampleTime_ += kFrames;
    }

private:
    Buffers& buffers_;
    std::unique_ptr<AUViewController> controller_;
    AUAudioUnitPtr unit_;
    AURenderBlock render_;
    AURenderPullInputBlock pull_;
    std::vector<unsigned char> listBytes_;
    double sampleTime_ = 0;
};

} // namespace

int main() {
    TempDir temp;
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    fs::create_directories(temp.path() / "streams");
    const char* names[4] = {"lv2-first", "direct-first", "direct-last", "lv2-last"};
    std::vector<StreamFiles> streams;
    for (const char* name : names) {
        streams.push_back({temp.path() / "streams", name});
        streams.back().createAll(kRing, 0.5f, 0.125f, 0.0f);
    }

    std::unique_ptr<FakeApplication> application;
    std::atomic<int> served{0};
    try {
        application = std::make_unique<FakeApplication>(
            [&](const HttpRequest&) { return replyNaming(streams[size_t(std::min(served++, 3))]); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lv2 entry bench: %s\n", error.what());
        return 1;
    }

    Buffers buffers;
    auto lv2First = std::make_unique<ThroughTheEntry>(buffers);
    if (!lv2First->valid() || !mapped(streams[0])) return 1;
    auto directFirst = std::make_unique<RenderBlockDirectly>(buffers);
    if (!directFirst->valid() || !mapped(streams[1])) return 1;
    auto directLast = std::make_unique<RenderBlockDirectly>(buffers);
    if (!directLast->valid() || !mapped(streams[2])) return 1;
    auto lv2Last = std::make_unique<ThroughTheEntry>(buffers);
    if (!lv2Last->valid() || !mapped(streams[3])) return 1;

    struct Contender {
        bool throughTheEntry;
        std::function<double()> measure;
    };
    const Contender contenders[4] = {
        {true, [&] { return nanosecondsPerRun([&] { lv2First->run(); }); }},
        {false, [&] { return nanosecondsPerRun([&] { directFirst->run(); }); }},
        {false, [&] { return nanosecondsPerRun([&] { directLast->run(); }); }},
        {true, [&] { return nanosecondsPerRun([&] { lv2Last->run(); }); }},
    };
    double bestLV2 = 1e18, bestDirect = 1e18;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts with another one, so none always runs on a warmer cache.
        for (int i = 0; i < 4; ++i) {
            const Contender& contender = contenders[(round + i) % 4];
            double& best = contender.throughTheEntry ? bestLV2 : bestDirect;
            best = std::min(best, contender.measure());
        }
    }
    lv2First.reset();
    directFirst.reset();
    directLast.reset();
    lv2Last.reset();

    // Every run went through the exchange: each read position has advanced
    // by all of its frames.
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
