// The bundle as real LV2 hosts see it: lilv's tools find and describe it
// through LV2_PATH, the LV2 schemas validate its description, lv2apply runs a
// stereo file through it (from the build tree and once installed), and jalv
// runs it on a JACK dummy backend, all while the stand-in application serves
// the registration and the stream's files.
#include "ChildProcess.h"
#include "FakeApplication.h"
#include "MinimalLV2Host.h"
#include "StereoWav.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace effecttest {
namespace {

constexpr const char* kMappedOutput = "[SORVANE] Mapped shared memory buffer for output";

// A bundle built with the address or thread sanitizer needs the sanitizer's
// runtime loaded before anything else in the process, which a host program
// started as it is never does: such builds test the entry in-process only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBundleLoadsIntoForeignHosts = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kBundleLoadsIntoForeignHosts = false;
#else
constexpr bool kBundleLoadsIntoForeignHosts = true;
#endif
#else
constexpr bool kBundleLoadsIntoForeignHosts = true;
#endif

#define SKIP_UNLESS_HOSTS_CAN_LOAD_THE_BUNDLE()                                                                        \
    if (!kBundleLoadsIntoForeignHosts) GTEST_SKIP() << "sanitizer build: host programs cannot load the bundle"

fs::path buildTreeLV2Path() {
    return fs::path(SORVANE_LV2_BUNDLE).parent_path();
}

// Runs of blanks and line ends as one space: lv2info aligns with both.
std::string collapsedWhitespace(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!result.empty() && result.back() != ' ') result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines that report a problem, whoever wrote them. (Cycles that the host runs
// before the application's reply has been mapped are expected, and logged.)
std::vector<std::string> complaints(const std::string& text) {
    static const std::regex problem("error|fail|warning", std::regex::icase);
    std::vector<std::string> found;
    for (const auto& line : linesOf(text))
        if (std::regex_search(line, problem)) found.push_back(line);
    return found;
}

class LV2HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp.path() / "streams");
        fs::create_directories(temp.path() / "logs");
        stream = {temp.path() / "streams", "track1"};
        application = std::make_unique<FakeApplication>([this](const HttpRequest&) {
            return HttpReply::json(
                nlohmann::json{{"location", stream.location.string()}, {"stream", stream.name}}.dump());
        });
    }

    ChildProcess::Environment hostEnvironment(const fs::path& lv2Path) const {
        return {{"LV2_PATH", lv2Path.string()}, {"XDG_DATA_HOME", (temp.path() / "data").string()}};
    }
    fs::path logs() const { return temp.path() / "logs"; }

    // A stereo file whose samples all lie in [-0.5, 0.5] and differ from frame to frame.
    static StereoSignal testSignal(size_t frames, int sampleRate = 44100) {
        StereoSignal signal;
        signal.sampleRate = sampleRate;
        for (size_t i = 0; i < frames; ++i) {
            signal.left.push_back(0.5f * float(std::sin(0.001 * double(i))));
            signal.right.push_back(-0.5f + float(i % 1000) / 1000.0f);
        }
        return signal;
    }

    // The application's "_out" ring holds values in [1, 2): an exchanged frame
    // can never equal its input.
    void createStream(size_t ringLength, float gain) {
        std::vector<float> fromApplication(ringLength);
        for (size_t k = 0; k < ringLength; ++k) fromApplication[k] = 1.0f + float(k) / float(ringLength);
        stream.createControl(gain);
        stream.createRing("_out", fromApplication);
        stream.createRing("_in", std::vector<float>(ringLength, -9.0f));
    }

    // lv2apply from `lv2Path`: the output is the input until the application's
    // files are mapped (a moment after the unit is made, on the URL session's
    // thread), then gain × input + "_out" frame for frame; "_in" holds the input.
    void expectLv2applyExchanges(const fs::path& lv2Path) {
        const size_t frames = 100000, ring = 30011;
        const float gain = 0.5f;
        createStream(ring, gain);
        const StereoSignal input = testSignal(frames);
        writeStereoWav(temp.path() / "in.wav", input);

        const auto run = runProgram({"lv2apply", "-i", (temp.path() / "in.wav").string(), "-o",
                                     (temp.path() / "out.wav").string(), kPluginURI},
                                    hostEnvironment(lv2Path), logs());
        ASSERT_EQ(run.status, 0) << run.transcript;
        ASSERT_NE(run.err.find(kMappedOutput), std::string::npos) << run.transcript;
        EXPECT_EQ(application->requests().size(), 1u);

        const StereoSignal output = readStereoWav(temp.path() / "out.wav");
        ASSERT_EQ(output.frames(), frames);
        EXPECT_EQ(output.sampleRate, 44100);

        size_t mapped = 0;
        while (mapped < frames && output.left[mapped] == input.left[mapped]) ++mapped;
        ASSERT_LT(mapped, frames) << "the effect never exchanged audio";
        for (size_t i = 0; i < mapped; ++i) {
            ASSERT_EQ(output.left[i], input.left[i]) << "frame " << i << " before the mapping";
            ASSERT_EQ(output.right[i], input.right[i]) << "frame " << i << " before the mapping";
        }

        const auto fromApplication = stream.readRing("_out");
        const auto toApplication = stream.readRing("_in");
        std::vector<long> lastFrameAt(ring, -1);
        for (size_t i = mapped; i < frames; ++i) {
            const size_t k = (i - mapped) % ring;
            lastFrameAt[k] = long(i);
            ASSERT_EQ(output.left[i], std::fma(gain, input.left[i], fromApplication[k])) << "frame " << i;
            ASSERT_EQ(output.right[i], std::fma(gain, input.right[i], fromApplication[k])) << "frame " << i;
        }
        for (size_t k = 0; k < ring; ++k) {
            const float expected = lastFrameAt[k] < 0 ? -9.0f : input.left[size_t(lastFrameAt[k])] +
                                                                  input.right[size_t(lastFrameAt[k])];
            ASSERT_EQ(toApplication[k], expected) << "ring index " << k;
        }
        EXPECT_EQ(stream.controlWord(0), float((frames - mapped) % ring));
    }

    TempDir temp;
    StreamFiles stream;
    std::unique_ptr<FakeApplication> application;
};

TEST_F(LV2HostProgramTest, Lv2lsFindsTheBundleThroughLV2Path) {
    const auto run = runProgram({"lv2ls"}, hostEnvironment(buildTreeLV2Path()), logs());
    ASSERT_EQ(run.status, 0) << run.transcript;
    const auto lines = linesOf(run.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kPluginURI), 1) << run.transcript;
}

TEST_F(LV2HostProgramTest, Lv2infoShowsTheStereoPorts) {
    const auto run = runProgram({"lv2info", kPluginURI}, hostEnvironment(buildTreeLV2Path()), logs());
    ASSERT_EQ(run.status, 0) << run.transcript;
    const std::string info = collapsedWhitespace(run.out);
    const std::string audioPort = "Type: http://lv2plug.in/ns/lv2core#AudioPort ";
    const std::string input = audioPort + "http://lv2plug.in/ns/lv2core#InputPort ";
    const std::string output = audioPort + "http://lv2plug.in/ns/lv2core#OutputPort ";
    const std::string expected[] = {
        "Name: sorvaneAUfx ",
        "Binary: file://" + std::string(SORVANE_LV2_BUNDLE) + "/sorvaneAUfx_lv2.so ",
        "http://lv2plug.in/ns/lv2core#hardRTCapable",
        "Port 0: " + input + "Symbol: in_l Name: Left in ",
        "Port 1: " + input + "Symbol: in_r Name: Right in ",
        "Port 2: " + output + "Symbol: out_l Name: Left out ",
        "Port 3: " + output + "Symbol: out_r Name: Right out ",
    };
    for (const auto& text : expected) EXPECT_NE(info.find(text), std::string::npos) << text << "\n" << run.out;
    EXPECT_EQ(info.find("Port 4:"), std::string::npos);
    EXPECT_EQ(info.find("Required Features"), std::string::npos) << run.out;
}

// The schemas LV2 itself defines, as lv2-dev installs them.
TEST_F(LV2HostProgramTest, TheTurtleValidatorReportsNothing) {
    static const char* const kSchemaBundles[] = {
        "atom", "buf-size", "core", "data-access", "dynmanifest", "event", "instance-access", "log", "midi",
        "morph", "options", "parameters", "patch", "port-groups", "port-props", "presets", "resize-port",
        "schemas", "state", "time", "ui", "units", "uri-map", "urid", "worker"};
    std::vector<std::string> argv = {"sord_validate"};
    for (const char* name : kSchemaBundles) {
        const fs::path bundle = fs::path("/usr/lib/lv2") / (std::string(name) + ".lv2");
        ASSERT_TRUE(fs::is_directory(bundle)) << bundle << " missing: scripts/setup.sh installs lv2-dev";
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(bundle))
            if (entry.path().extension() == ".ttl") files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        argv.insert(argv.end(), files.begin(), files.end());
    }
    argv.push_back(std::string(SORVANE_LV2_BUNDLE) + "/manifest.ttl");
    argv.push_back(std::string(SORVANE_LV2_BUNDLE) + "/sorvaneAUfx.ttl");

    const auto run = runProgram(argv, {}, logs());
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(run.err, "") << run.transcript;
    EXPECT_NE(run.out.find("Found 0 errors"), std::string::npos) << run.transcript;
}

TEST_F(LV2HostProgramTest, Lv2applyRunsAStereoFileThroughTheEffect) {
    SKIP_UNLESS_HOSTS_CAN_LOAD_THE_BUNDLE();
    expectLv2applyExchanges(buildTreeLV2Path());
}

TEST_F(LV2HostProgramTest, TheInstalledBundleWorksOnItsOwn) {
    SKIP_UNLESS_HOSTS_CAN_LOAD_THE_BUNDLE();
    const fs::path destination = temp.path() / "install";
    const auto install = runProgram({CMAKE_COMMAND, "--install", BUILD_DIR, "--component", "sorvaneAUfx-lv2",
                                     "--prefix", "/usr/local"},
                                    {{"DESTDIR", destination.string()}}, logs());
    ASSERT_EQ(install.status, 0) << install.transcript;
    const fs::path bundle = destination / fs::path(SORVANE_LV2_INSTALLED_BUNDLE).relative_path();
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(bundle)) files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"manifest.ttl", "sorvaneAUfx.ttl", "sorvaneAUfx_lv2.so", "sorvaneAUfx.so",
                                            "libSorvanePlatform.so"}));

    const auto list = runProgram({"lv2ls"}, hostEnvironment(bundle.parent_path()), logs());
    EXPECT_NE(list.out.find(kPluginURI), std::string::npos) << list.transcript;
    expectLv2applyExchanges(bundle.parent_path());
}

TEST_F(LV2HostProgramTest, Lv2applyAtAnotherSampleRateIsRefused) {
    SKIP_UNLESS_HOSTS_CAN_LOAD_THE_BUNDLE();
    writeStereoWav(temp.path() / "in48k.wav", testSignal(4800, 48000));
    const auto run = runProgram({"lv2apply", "-i", (temp.path() / "in48k.wav").string(), "-o",
                                 (temp.path() / "out48k.wav").string(), kPluginURI},
                                hostEnvironment(buildTreeLV2Path()), logs());
    // lv2apply reports a refused instantiation by failing (this version of it
    // even crashes on the missing instance); either way nothing is processed.
    EXPECT_NE(run.status, 0) << run.transcript;
    EXPECT_NE(run.err.find("[SORVANE] LV2 instantiation refused: the host runs at 48000 Hz, but the effect "
                           "exchanges audio with the application at 44100 Hz only"),
              std::string::npos)
        << run.transcript;
    EXPECT_TRUE(application->requests().empty());
}

// jalv, a JACK host: on a dummy backend at 44100 Hz with 512-frame periods,
// with its audio inputs left unconnected (JACK then hands it silence).
TEST_F(LV2HostProgramTest, JalvRunsTheEffectOnAJackDummyBackend) {
    SKIP_UNLESS_HOSTS_CAN_LOAD_THE_BUNDLE();
    const size_t ring = 44100;
    createStream(ring, 0.5f);
    const std::string server = "sorvane-test-" + std::to_string(::getpid());
    ChildProcess jackd({"jackd", "--no-realtime", "-n", server, "-d", "dummy", "-r", "44100", "-p", "512"},
                       {{"JACK_NO_AUDIO_RESERVATION", "1"}}, logs());
    auto environment = hostEnvironment(buildTreeLV2Path());
    environment["JACK_DEFAULT_SERVER"] = server;
    environment["JACK_NO_START_SERVER"] = "1";

    // jalv reaches the server first and makes the plugin afterwards; until the
    // server is up it gives up before making anything, and is started again.
    std::unique_ptr<ChildProcess> jalv;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        ASSERT_TRUE(jackd.running()) << jackd.transcript();
        // jalv ends at the end of its standard input: it is held open.
        jalv = std::make_unique<ChildProcess>(std::vector<std::string>{"jalv", "-n", "sorvane", kPluginURI},
                                              environment, logs(), true);
        const bool settled = waitUntil([&] {
            return !jalv->running() || jalv->standardError().find(kMappedOutput) != std::string::npos;
        });
        ASSERT_TRUE(settled) << jalv->transcript();
        if (jalv->running()) break;
        ASSERT_TRUE(application->requests().empty()) << "jalv ended after making the plugin\n" << jalv->transcript();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << jalv->transcript() << jackd.transcript();
        std::this_thread::sleep_for(100ms);
    }

    // A few seconds of audio: the read position goes round the one-second ring twice.
    int wraps = 0;
    float last = stream.controlWord(0);
    const bool ranLongEnough = waitUntil([&] {
        const float now = stream.controlWord(0);
        if (now < last) ++wraps;
        last = now;
        return wraps >= 2 || !jalv->running();
    });
    ASSERT_TRUE(ranLongEnough && jalv->running()) << jalv->transcript();
    const auto toApplication = stream.readRing("_in");
    EXPECT_EQ(std::count(toApplication.begin(), toApplication.end(), 0.0f), long(ring)) << "the ring holds silence";

    jalv->signal(SIGINT);
    ASSERT_TRUE(jalv->waitForExit(20s)) << jalv->transcript();
    EXPECT_EQ(jalv->status(), 0) << jalv->transcript();
    EXPECT_EQ(complaints(jalv->standardError() + jalv->standardOutput()), std::vector<std::string>{})
        << jalv->transcript();
    EXPECT_EQ(application->requests().size(), 1u);

    jackd.signal(SIGTERM);
    EXPECT_TRUE(jackd.waitForExit(20s)) << jackd.transcript();
}

} // namespace
} // namespace effecttest
