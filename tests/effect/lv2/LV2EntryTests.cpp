// The bundle's binary driven through its LV2 entry, in this process, with the
// stand-in application answering the registration: what a host's run call
// produces, at every block length, in place and not, before and after the
// application's files are mapped.
#include "AllocationCount.h"
#include "ChildProcess.h"
#include "FakeApplication.h"
#include "MinimalLV2Host.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace effecttest {
namespace {

// Logged once the application's files are mapped; the fixture waits for it before activating,
// since until then a run passes the input through.
constexpr const char* kMappedOutput = "[SORVANE] Mapped shared memory buffer for output";
// Logged once per unit cycle while nothing is mapped; tests count it to check that mapped runs
// never reach that path.
constexpr const char* kNotInitialized = "[SORVANE] Shared memory not initialized or empty";

// The fake application's reply: a JSON body whose "location" and "stream" name the files the
// effect should map.
HttpReply replyNaming(const StreamFiles& files) {
    return HttpReply::json(nlohmann::json{{"location", files.location.string()}, {"stream", files.name}}.dump());
}

// Distinct values everywhere, so that a frame taken from the wrong place shows.
std::vector<float> ramp(size_t count, float start, float step) {
    std::vector<float> values(count);
    // The index wraps at 9973, so values stay between start and start + 9972 × step; ramp(3, -0.5,
    // 1e-4) gives -0.5, -0.4999, -0.4998.
    for (size_t i = 0; i < count; ++i) values[i] = start + step * float(i % 9973);
    return values;
}

// The host's side of one instance: input and output port buffers.
struct PortBuffers {
    // The two inputs are different ramps, so a swapped channel shows; outputs start at 7.0, far
    // from any expected output, so a frame the effect never wrote fails the check.
    explicit PortBuffers(size_t frames)
        : leftIn(ramp(frames, -0.5f, 1e-4f)), rightIn(ramp(frames, 0.25f, -3e-5f)), leftOut(frames, 7.0f),
          rightOut(frames, 7.0f) {}
    // Connects these buffers and runs the instance over all their frames.
    void runThrough(PluginInstance& instance) {
        // All four ports are connected before each run, as LV2 requires, and the whole buffer goes
        // to a single run call, so any splitting is left to the effect.
        instance.connect(leftIn.data(), rightIn.data(), leftOut.data(), rightOut.data());
        instance.run(uint32_t(leftIn.size()));
    }
    std::vector<float> leftIn, rightIn, leftOut, rightOut;
};

class LV2EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
        fs::create_directories(temp.path() / "streams");
        // Only the names are set here; the files themselves are written later by createStream.
        stream = {temp.path() / "streams", "abc"};
    }

    void startApplication() {
        // Every request gets the same reply naming `stream`, read through `this` when the request
        // arrives.
        application = std::make_unique<FakeApplication>([this](const HttpRequest&) { return replyNaming(stream); });
    }

    // An active instance, registered with the application and mapped to a
    // fresh stream of `ringLength` frames.
    std::unique_ptr<PluginInstance> mappedInstance(size_t ringLength, float gain,
                                                   const HostAnnouncement& announcement = {}) {
        startApplication();
        // The files must exist before the instance registers, because the reply names them for
        // mapping.
        createStream(ringLength, gain);
        auto instance = std::make_unique<PluginInstance>(44100.0, announcement);
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void.
        EXPECT_TRUE(instance->valid());
        EXPECT_TRUE(log.waitFor(kMappedOutput));
        // Activation comes after the mapping, so every later run exchanges audio from its first
        // frame.
        instance->activate();
        return instance;
    }

    // A stream of `ringLength` frames whose "_out" ring holds distinct values.
    void createStream(size_t ringLength, float gain) {
        stream.createControl(gain);
        stream.createRing("_out", ramp(ringLength, 1.0f, 1e-4f));
        // "_in" starts at -9.0, which no input sum here equals, so a ring slot the effect never
        // wrote is caught.
        stream.createRing("_in", std::vector<float>(ringLength, -9.0f));
    }

    // Checks frames [from, from + count) of a run against the unit's rule,
    // starting at ring index `position`; returns the next ring index.
    size_t expectExchanged(const PortBuffers& ports, size_t from, size_t count, size_t position, float gain,
                           const std::string& context) {
        // Both rings are read once, after the run, so each slot holds the last frame written to
        // it.
        const auto fromApplication = stream.readRing("_out");
        const auto toApplication = stream.readRing("_in");
        const size_t ring = fromApplication.size();
        size_t mismatches = 0;
        // Reporting stops after five mismatches to keep a failing run's output short.
        for (size_t i = from; i < from + count && mismatches < 5; ++i) {
            // Frame i lands in ring slot (position + i - from) mod ring: with a ring of 1000 and
            // position 900, frame from + 150 is slot 50.
            const size_t k = (position + i - from) % ring;
            // The comparison is exact, so the expectation is computed with a single rounding
            // through fma; both channels add the same "_out" value.
            const float left = std::fma(gain, ports.leftIn[i], fromApplication[k]);
            const float right = std::fma(gain, ports.rightIn[i], fromApplication[k]);
            // The "_in" slot is checked only for the last `ring` frames of the run, since earlier
            // ones are overwritten: for 2048 frames and a ring of 1000, only frames 1048 onwards.
            if (ports.leftOut[i] != left || ports.rightOut[i] != right ||
                (count - (i - from) <= ring && toApplication[k] != ports.leftIn[i] + ports.rightIn[i])) {
                ++mismatches;
                ADD_FAILURE() << context << ": frame " << i << " (ring index " << k << ") out (" << ports.leftOut[i]
                              << ", " << ports.rightOut[i] << ") expected (" << left << ", " << right
                              << "), ring got " << toApplication[k];
            }
        }
        // Position 0 and 2049 frames with a ring of 1000 give 49, where the next run must start.
        return (position + count) % ring;
    }

    TempDir temp;
    LogCapture log;
    StreamFiles stream;
    // Null until startApplication, so a test that never calls it leaves the effect no application
    // to register with.
    std::unique_ptr<FakeApplication> application;
};

TEST(LV2Entry, TheBinaryExportsOnlyTheEntry) {
    TempDir temp;
    // In POSIX format each line starts with the symbol's name, so the first word of every line is
    // one defined dynamic symbol.
    const auto run = runProgram({"nm", "-D", "--defined-only", "--format=posix", bundleBinaryPath()}, {}, temp.path());
    ASSERT_EQ(run.status, 0) << run.transcript;
    std::set<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, std::set<std::string>{"lv2_descriptor"}) << run.out;

    // The descriptor at index 0 is the effect and index 1 is null, so the binary offers one
    // plugin; that plugin has no options interface.
    const LV2_Descriptor* descriptor = sorvaneDescriptor(0);
    ASSERT_TRUE(descriptor);
    EXPECT_STREQ(descriptor->URI, kPluginURI);
    EXPECT_EQ(descriptor->extension_data("http://lv2plug.in/ns/ext/options#interface"), nullptr);
    EXPECT_EQ(sorvaneDescriptor(1), nullptr);
}

TEST_F(LV2EntryTest, OtherSampleRatesAreRefusedBeforeAnyRegistration) {
    startApplication();
    // Only the 48000 Hz message is checked word for word; the count that follows covers all three
    // refusals.
    for (double rate : {48000.0, 96000.0, 22050.0}) {
        PluginInstance instance(rate);
        EXPECT_FALSE(instance.valid()) << rate;
    }
    EXPECT_EQ(log.countStartingWith("[SORVANE] LV2 instantiation refused: the host runs at 48000 Hz, but the effect "
                                    "exchanges audio with the application at 44100 Hz only"),
              1u);
    EXPECT_EQ(log.countStartingWith("[SORVANE] LV2 instantiation refused: "), 3u);
    EXPECT_TRUE(application->requests().empty());
}

TEST_F(LV2EntryTest, RegistersWithTheApplicationAndNamesWhatTheHostAnnounced) {
    startApplication();
    createStream(1000, 1.0f);
    // The announced lengths and bound reappear word for word in the host log line checked below.
    PluginInstance instance(44100.0, {.maxBlockLength = 256, .nominalBlockLength = 128, .boundedBlockLength = true});
    ASSERT_TRUE(instance.valid());
    ASSERT_TRUE(log.waitFor(kMappedOutput));
    EXPECT_EQ(log.count("[SORVANE] LV2 host: 44100 Hz, blocks of up to 256 frames, nominally 128 frames, bounded"),
              1u);
    const auto requests = application->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/live");
}

// Every run length a host may use, announced or not: runs longer than the
// unit renders at once are split, and the exchange continues seamlessly.
TEST_F(LV2EntryTest, EveryRunLengthExchangesFrameForFrame) {
    const float gain = 0.5f;
    // The announced maximum of 9000 covers the longest run tried below.
    auto instance = mappedInstance(1000, gain, {.maxBlockLength = 9000});
    size_t position = 0;
    // Lengths sit on both sides of 512, 2048 and 4096, with 2048 frames per unit cycle forcing
    // splits; the final 3 checks that the exchange still follows on after a 9000-frame run.
    for (uint32_t frames : {1, 511, 512, 2048, 2049, 4096, 4097, 9000, 3}) {
        PortBuffers ports(frames);
        ports.runThrough(*instance);
        position = expectExchanged(ports, 0, frames, position, gain, std::to_string(frames) + "-frame run");
        // Control word 0 holds the next ring index as a float: after runs of 1 and 511 frames it
        // reads 512.
        EXPECT_EQ(stream.controlWord(0), float(position)) << frames;
    }
    EXPECT_EQ(log.count(kNotInitialized), 0u);
    // No run, even of 9000 frames, trips the frame-count check, because longer runs are split.
    EXPECT_EQ(log.countStartingWith("[SORVANE] Frame count exceeds"), 0u);
}

TEST_F(LV2EntryTest, ARunOfNoFramesRepublishesThePosition) {
    auto instance = mappedInstance(1000, 1.0f);
    PortBuffers ports(700);
    ports.runThrough(*instance);
    // Overwriting the word with -1 shows that the zero-frame run writes it again: it must come
    // back as 700.
    stream.setControlWord(0, -1.0f);
    instance->run(0);
    EXPECT_EQ(stream.controlWord(0), 700.0f);
}

TEST_F(LV2EntryTest, InPlaceBuffersAreProcessedInPlace) {
    const float gain = 0.75f;
    auto instance = mappedInstance(1000, gain);
    PortBuffers expected(3000);
    std::vector<float> left = expected.leftIn, right = expected.rightIn;
    // Input and output pointers are the same buffers, so the effect must read each frame before
    // overwriting it.
    instance->connect(left.data(), right.data(), left.data(), right.data());
    instance->run(3000);
    // After the run, left and right hold the output; they become the expected outputs, while
    // expected keeps the untouched inputs.
    expected.leftOut = left;
    expected.rightOut = right;
    expectExchanged(expected, 0, 3000, 0, gain, "in place");
}

// Until the application answers (here: never), the effect leaves the audio
// as it found it, and the host's output ports carry the input.
TEST_F(LV2EntryTest, WithoutTheApplicationTheInputPassesThrough) {
    // No application was started, so registration fails and nothing is ever mapped.
    PluginInstance instance(44100.0);
    ASSERT_TRUE(instance.valid());
    ASSERT_TRUE(log.waitForStartOf("[SORVANE] HTTP request failed: "));
    // Activating only after the failure makes sure the runs below happen without a mapping.
    instance.activate();
    for (uint32_t frames : {512u, 5000u}) {
        PortBuffers ports(frames);
        ports.runThrough(instance);
        EXPECT_EQ(ports.leftOut, ports.leftIn) << frames;
        EXPECT_EQ(ports.rightOut, ports.rightIn) << frames;
    }
    // One line per unit cycle, as under any other host: 1 + 3 (5000 = 2048 + 2048 + 904).
    EXPECT_EQ(log.count(kNotInitialized), 4u);
}

TEST_F(LV2EntryTest, ReactivationStartsAgainAtRingIndexZero) {
    const float gain = 1.0f;
    auto instance = mappedInstance(1000, gain);
    PortBuffers first(300);
    first.runThrough(*instance);
    instance->deactivate();

    // Deactivating and activating again resets the ring index: the second run starts at slot 0 and
    // leaves 200, not 500.
    instance->activate();
    PortBuffers second(200);
    second.runThrough(*instance);
    expectExchanged(second, 0, 200, 0, gain, "after reactivation");
    EXPECT_EQ(stream.controlWord(0), 200.0f);
}

TEST_F(LV2EntryTest, RunsAllocateNothing) {
    // A ring of 44100 frames; buffers are connected once, outside the counted region, and each run
    // uses a prefix of the 5000 frames, including a run of none.
    auto instance = mappedInstance(44100, 0.5f);
    PortBuffers ports(5000);
    instance->connect(ports.leftIn.data(), ports.rightIn.data(), ports.leftOut.data(), ports.rightOut.data());
    for (uint32_t frames : {512u, 5000u, 1u, 0u}) {
        testsupport::beginCountingAllocations();
        instance->run(frames);
        // Only allocations made inside run are counted, and a single one fails the test.
        EXPECT_EQ(testsupport::endCountingAllocations(), 0) << frames;
    }
}

TEST_F(LV2EntryTest, CleanupReleasesTheApplicationsFiles) {
    auto instance = mappedInstance(1000, 1.0f);
    // Three mappings, matching the three files createStream wrote.
    EXPECT_EQ(mappingsBelow(stream.location), 3u);
    instance.reset();
    // The registration's completion may still hold the unit for a moment.
    EXPECT_TRUE(waitUntil([&] { return mappingsBelow(stream.location) == 0; }));
}

TEST_F(LV2EntryTest, TwoInstancesExchangeThroughTheirOwnStreams) {
    StreamFiles streams[2] = {{temp.path() / "streams", "first"}, {temp.path() / "streams", "second"}};
    const float gains[2] = {0.5f, 2.0f};
    for (int s = 0; s < 2; ++s) {
        streams[s].createControl(gains[s]);
        // The two "_out" rings start at 1 and 2, so output drawn from the wrong stream shows.
        streams[s].createRing("_out", ramp(800, float(s + 1), 1e-3f));
        streams[s].createRing("_in", std::vector<float>(800, -9.0f));
    }
    std::atomic<int> served{0};
    application = std::make_unique<FakeApplication>(
        [&](const HttpRequest&) { return replyNaming(streams[std::min(served++, 1)]); });

    PluginInstance first(44100.0);
    // The second instance is made only after the first has mapped, so the first request is the
    // first instance's.
    ASSERT_TRUE(log.waitFor(kMappedOutput, 1));
    PluginInstance second(44100.0);
    ASSERT_TRUE(log.waitFor(kMappedOutput, 2));
    PluginInstance* instances[2] = {&first, &second};
    for (int s = 0; s < 2; ++s) {
        instances[s]->activate();
        PortBuffers ports(600);
        ports.runThrough(*instances[s]);
        // The fixture's stream is pointed at this instance's files, so expectExchanged reads its
        // rings.
        stream = streams[s];
        expectExchanged(ports, 0, 600, 0, gains[s], streams[s].name);
        // Each stream's own control word advanced by 600, so neither instance moved the other's
        // position.
        EXPECT_EQ(streams[s].controlWord(0), 600.0f);
    }
}

} // namespace
} // namespace effecttest
