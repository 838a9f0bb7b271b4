// Third-party instruments in plugin processes, through the real host binary:
// a plugin that crashes, hangs, aborts or exits fails its own requests with
// what happened, within the deadline, and takes nothing else down; it can be
// loaded again under its id. Test instruments of our own (tests/lv2/faulty)
// misbehave on purpose; the probe (tests/lv2/probe) and the platform's own
// instrument play on beside them.
#include "InstalledInstruments.h"
#include "LV2HostSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace lv2test;

namespace {

constexpr const char* kFaultyPath = SORVANE_LV2_FAULTY_PATH;
constexpr const char* kDLS = "aumu/dls /appl";
constexpr const char* kSegfault = "Plugin process ended: signal 11 (Segmentation fault)";
constexpr const char* kBlockTimeout = "Plugin process did not answer within 1000 ms; it was stopped";

// A process of the machine, as /proc tells it.
struct ProcessEntry {
    pid_t pid;
    char state;
};

// A process's /proc/<pid>/stat line, or nothing once it is gone. A process
// that ends while its entry is being read makes the read fail (ESRCH), which
// a stream buffer reports by throwing: the entry is read with read(2).
std::optional<std::string> statLine(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[4096];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    return std::string(buffer, size_t(length));
}

std::optional<ProcessEntry> readProcess(pid_t pid, pid_t* parent = nullptr) {
    const std::optional<std::string> line = statLine(pid);
    if (!line) return std::nullopt;
    const std::string& text = *line;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (parent) *parent = ppid;
    return ProcessEntry{pid, state};
}

std::vector<ProcessEntry> childrenOf(pid_t parent) {
    std::vector<ProcessEntry> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        pid_t ppid = 0;
        if (auto process = readProcess(pid, &ppid); process && ppid == parent) children.push_back(*process);
    }
    ::closedir(proc);
    return children;
}

bool hasEnded(pid_t pid) {
    auto process = readProcess(pid);
    return !process || process->state == 'Z' || process->state == 'X';
}

size_t countEntries(const std::string& directory, const std::string& prefix = "") {
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind(prefix, 0) == 0) ++count;
    return count;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Made before the host, so that the host's environment can name files in it.
struct Scratch {
    hosttest::TempDir scratch;
};

// A host that sees the faulty instruments and the probe (no display), with
// the faulty instruments recording into faultyLog() and the host's own
// temporary files in temporaryDirectory().
struct ProcessHost : Scratch, hostaudio::HostSession {
    explicit ProcessHost(hosttest::Environment extra = {}) : HostSession(false, environment(std::move(extra))) {}

    hosttest::Environment environment(hosttest::Environment extra) {
        std::filesystem::create_directory(temporaryDirectory());
        extra.try_emplace("DISPLAY", std::nullopt);
        extra.try_emplace("LV2_PATH", std::string(kFaultyPath) + ":" + kProbePath);
        extra.try_emplace("TMPDIR", temporaryDirectory());
        extra["SORVANE_LV2_FAULTY_LOG"] = faultyLog();
#if SORVANE_SANITIZED
        // A sanitizer's own handler would turn a plugin's SIGSEGV into an abort.
        const char* options = std::getenv("ASAN_OPTIONS");
        extra.try_emplace("ASAN_OPTIONS", std::string(options ? options : "") + ":handle_segv=0");
#endif
        return extra;
    }

    std::string faultyLog() const { return scratch.file("faulty.log"); }
    std::string temporaryDirectory() const { return scratch.file("tmp"); }
    std::vector<std::string> faultyLines(const std::string& prefix = "") const {
        return hostaudio::linesStartingWith(faultyLog(), prefix);
    }

    std::string identifier(const std::string& name) {
        if (listing.is_null()) listing = request({{"cmd", "list_plugins"}});
        return identifierNamed(listing, name);
    }
    json loadNamed(const std::string& name, const std::string& id) {
        return request({{"cmd", "load"}, {"plugin", identifier(name)}, {"id", id}});
    }
    json render(const std::string& id, int note, const std::string& output, int durationMs = 100) {
        return request({{"cmd", "render"}, {"id", id}, {"note", note}, {"velocity", 100},
                        {"duration_ms", durationMs}, {"output", file(output)}});
    }
    std::vector<ProcessEntry> pluginProcesses() const { return host ? childrenOf(host->pid()) : std::vector<ProcessEntry>{}; }
    // No plugin process left unreaped, and `count` of them running.
    bool settlesAt(size_t count) const {
        return hosttest::waitUntil([&] {
            const auto children = pluginProcesses();
            return children.size() == count && std::none_of(children.begin(), children.end(), [](const auto& child) {
                       return child.state == 'Z';
                   });
        });
    }

    json listing;
};

json errorReply(const std::string& message) { return {{"status", "error"}, {"message", message}}; }

// The other plugins of the host, each rendering the same note before and
// after: byte for byte the same files.
struct Bystanders {
    explicit Bystanders(ProcessHost& host) : host(host) {
        EXPECT_EQ(host.loadNamed("Sorvane Probe", "probe").value("status", ""), "ok");
        host.load(kDLS, "dls");
        // Both rounds compared follow an earlier render (which makes every
        // later render begin with all sound off).
        play("warm-up");
    }
    void play(const std::string& round) {
        for (const char* id : {"probe", "dls"})
            EXPECT_EQ(host.render(id, 69, std::string(id) + "-" + round + ".wav").value("status", ""), "ok") << id;
    }
    void expectSameAsBefore() {
        play("after");
        for (const char* id : {"probe", "dls"}) {
            const std::string before = fileText(host.file(std::string(id) + "-before.wav"));
            EXPECT_GT(before.size(), 44u + 4 * 22050) << id;
            EXPECT_EQ(before, fileText(host.file(std::string(id) + "-after.wav"))) << id << " sounds different";
        }
    }
    ProcessHost& host;
};

TEST(PluginProcess, EachThirdPartyInstanceRunsInAProcessOfItsOwnAndThePlatformsInProcess) {
    ProcessHost host;
    host.load(kDLS, "dls");
    ASSERT_EQ(host.loadNamed("Sorvane Probe", "a").value("status", ""), "ok");
    ASSERT_EQ(host.loadNamed("Sorvane Probe", "b").value("status", ""), "ok");
    EXPECT_TRUE(host.settlesAt(2));
    EXPECT_EQ(host.host->countLog("retrying in-process"), 0u);
    EXPECT_EQ(host.request({{"cmd", "unload"}, {"id", "a"}}), json({{"status", "ok"}}));
    EXPECT_TRUE(host.settlesAt(1));
}

// A plugin that crashes on a note: that request fails with the signal, the
// process is reaped, the instance stays failed for every request until it
// is loaded again under its id, and the other plugins play exactly as before.
TEST(PluginProcess, ACrashFailsThatPluginOnlyUntilItIsLoadedAgain) {
    ProcessHost host;
    Bystanders others(host);
    ASSERT_EQ(host.loadNamed("Sorvane Faulty", "bad").value("status", ""), "ok");
    others.play("before");
    EXPECT_EQ(host.render("bad", 1, "crash.wav"), errorReply(kSegfault));
    EXPECT_TRUE(host.settlesAt(1));  // the probe's
    ASSERT_TRUE(host.logged("[PluginProcess] bad: process "));
    for (const std::string& line : host.host->logLines()) {
        if (line.find("[PluginProcess] bad: process ") != std::string::npos) {
            EXPECT_NE(line.find(" ended: signal 11 (Segmentation fault)"), std::string::npos) << line;
        }
    }

    const json requests[] = {
        {{"cmd", "render"}, {"id", "bad"}, {"note", 60}, {"velocity", 1}, {"duration_ms", 0}, {"output", host.file("x.wav")}},
        {{"cmd", "midi"}, {"id", "bad"}, {"type", "note_on"}, {"note", 60}},
        {{"cmd", "schedule_midi"}, {"id", "bad"}, {"events", json::array()}},
        {{"cmd", "get_parameters"}, {"id", "bad"}},
        {{"cmd", "apply_preset"}, {"id", "bad"}, {"preset_data_b64", "e30="}},
        {{"cmd", "start_stream"}, {"id", "bad"}, {"ring_path", host.file("ring.raw")}, {"frames", 1024}},
    };
    for (const json& request : requests) EXPECT_EQ(host.request(request), errorReply(kSegfault)) << request;
    others.expectSameAsBefore();

    ASSERT_EQ(host.loadNamed("Sorvane Faulty", "bad").value("status", ""), "ok");
    ASSERT_EQ(host.render("bad", 60, "again.wav").value("status", ""), "ok");
    auto again = readWav(host.file("again.wav"));
    ASSERT_TRUE(again);
    EXPECT_GT(peak(again->left, 0, 4410), 0.1f);
    EXPECT_TRUE(host.settlesAt(2));
}

// A plugin that hangs on a note in a stream: the request fails at the
// block's deadline, the process is stopped and reaped, and nothing is
// written to the ring from the block that hung on.
TEST(PluginProcess, AHangIsStoppedAtTheBlockDeadlineAndTheRingKeepsOnlyWhatCameBefore) {
    ProcessHost host;
    Bystanders others(host);
    ASSERT_EQ(host.loadNamed("Sorvane Faulty", "bad").value("status", ""), "ok");
    others.play("before");
    const std::string ring = host.file("ring.raw");
    ASSERT_EQ(host.request({{"cmd", "start_stream"}, {"id", "bad"}, {"ring_path", ring}, {"frames", 8192}}),
              json({{"status", "ok"}, {"id", "bad"}}));
    const json events = json::array({
        {{"sample_time", 0}, {"status", 0x90}, {"data1", 60}, {"data2", 100}},
        {{"sample_time", 1100}, {"status", 0x90}, {"data1", 2}, {"data2", 100}},
    });
    ASSERT_EQ(host.request({{"cmd", "schedule_midi"}, {"id", "bad"}, {"events", events}}).value("scheduled", 0), 2);
    EXPECT_EQ(host.request({{"cmd", "render_stream"}, {"id", "bad"}, {"frames", 4096}}), errorReply(kBlockTimeout));
    EXPECT_EQ(host.faultyLines("hanging").size(), 1u);
    EXPECT_TRUE(host.settlesAt(1));

    auto audio = readRing(ring, 4096);
    ASSERT_TRUE(audio);
    EXPECT_GT(peak(audio->left, 0, 1024), 0.1f);          // two blocks before the one that hung
    EXPECT_EQ(peak(audio->left, 1024, 4096), 0.0f);       // nothing from it on
    EXPECT_EQ(host.request({{"cmd", "render_stream"}, {"id", "bad"}, {"frames", 512}}), errorReply(kBlockTimeout));
    others.expectSameAsBefore();
}

// A hang in an offline render: the WAV file is complete, with the blocks
// before the hang.
TEST(PluginProcess, AHangInAnOfflineRenderLeavesACompleteFile) {
    ProcessHost host;
    ASSERT_EQ(host.loadNamed("Sorvane Faulty", "bad").value("status", ""), "ok");
    EXPECT_EQ(host.render("bad", 2, "hang.wav"), errorReply(kBlockTimeout));
    auto wav = hostaudio::readWav(host.file("hang.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->frames, 0);
    EXPECT_TRUE(host.settlesAt(0));
}

struct StateFailure {
    const char* name;
    const char* plugin;
    const char* message;
};

class StateRestoreFailure : public testing::TestWithParam<StateFailure> {};

// "apply_preset" into a plugin that hangs or exits in its state restore: the
// control deadline (shortened for the test), or the exit status.
TEST_P(StateRestoreFailure, FailsTheRequestAndLeavesTheOthersPlaying) {
    const StateFailure& c = GetParam();
    ProcessHost host(hosttest::Environment{{"SORVANE_PLUGIN_CONTROL_TIMEOUT_MS", "1500"}});
    Bystanders others(host);
    ASSERT_EQ(host.loadNamed(c.plugin, "bad").value("status", ""), "ok");
    others.play("before");
    const json state = host.request({{"cmd", "get_parameters"}, {"id", "bad"}});
    ASSERT_EQ(state.value("status", ""), "ok") << state;
    EXPECT_EQ(host.request({{"cmd", "apply_preset"}, {"id", "bad"}, {"preset_data_b64", state.at("preset_data_b64")}}),
              errorReply(c.message));
    EXPECT_EQ(host.request({{"cmd", "get_parameters"}, {"id", "bad"}}), errorReply(c.message));
    EXPECT_TRUE(host.settlesAt(1));
    others.expectSameAsBefore();
    ASSERT_EQ(host.loadNamed(c.plugin, "bad").value("status", ""), "ok");
    EXPECT_EQ(host.render("bad", 60, "again.wav").value("status", ""), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateRestoreFailure,
    testing::Values(StateFailure{"Hang", "Sorvane Hangs In Restore",
                                 "Plugin process did not answer within 1500 ms; it was stopped"},
                    StateFailure{"Exit", "Sorvane Exits In Restore", "Plugin process ended: exit status 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// An abort while the plugin is made fails the load with it: no retry brings
// the plugin into the host.
TEST(PluginProcess, AnAbortWhileInstantiatingFailsTheLoadWithoutARetryInProcess) {
    ProcessHost host;
    host.load(kDLS, "dls");
    EXPECT_EQ(host.loadNamed("Sorvane Aborts", "bad"), errorReply("Plugin process ended: signal 6 (Aborted)"));
    EXPECT_EQ(host.faultyLines("aborting").size(), 1u);
    EXPECT_EQ(host.render("bad", 60, "x.wav"), errorReply("Plugin not loaded"));
    EXPECT_TRUE(host.settlesAt(0));
    EXPECT_EQ(host.render("dls", 60, "dls.wav").value("status", ""), "ok");
    EXPECT_EQ(host.finalCount("retrying in-process"), 0u);
}

// The program of the plugin processes missing, or turned off: the platform
// could not run the plugin out of process at all, so it is retried in
// process (with the retry line) and plays.
TEST(PluginProcess, WithoutItsProgramAPluginIsRetriedInProcess) {
    struct Case {
        const char* setting;
        const char* reason;
    };
    for (const Case& c : {Case{"/nonexistent/SorvanePluginProcess",
                               "The plugin process program /nonexistent/SorvanePluginProcess is missing"},
                          Case{"none", "Out-of-process instantiation is turned off (SORVANE_PLUGIN_PROCESS=none)"}}) {
        ProcessHost host(hosttest::Environment{{"SORVANE_PLUGIN_PROCESS", c.setting}});
        const std::string probe = host.identifier("Sorvane Probe");
        ASSERT_EQ(host.loadNamed("Sorvane Probe", "p").value("status", ""), "ok");
        EXPECT_EQ(host.render("p", 69, "p.wav").value("status", ""), "ok");
        EXPECT_TRUE(host.settlesAt(0));
        EXPECT_EQ(host.finalCount("[SorvaneAUHost] Out-of-process load failed for " + probe + " (" + c.reason +
                                  "); retrying in-process"),
                  1u)
            << c.setting;
    }
}

class ThreadBound : public testing::TestWithParam<bool> {};

// A plugin whose object made in instantiate must be freed on the same
// thread: instantiate, restore and cleanup all run on the process's main
// thread, out of process and in process alike.
TEST_P(ThreadBound, InstantiateRestoreAndCleanupRunOnTheMainThread) {
    const bool outOfProcess = GetParam();
    hosttest::Environment environment;
    if (!outOfProcess) environment["SORVANE_PLUGIN_PROCESS"] = "none";
    ProcessHost host(environment);
    ASSERT_EQ(host.loadNamed("Sorvane Thread Bound", "t").value("status", ""), "ok");
    EXPECT_EQ(host.render("t", 60, "t.wav").value("status", ""), "ok");
    const json state = host.request({{"cmd", "get_parameters"}, {"id", "t"}});
    ASSERT_EQ(state.value("status", ""), "ok");
    EXPECT_EQ(host.request({{"cmd", "apply_preset"}, {"id", "t"}, {"preset_data_b64", state.at("preset_data_b64")}}),
              json({{"status", "ok"}}));
    EXPECT_EQ(host.request({{"cmd", "unload"}, {"id", "t"}}), json({{"status", "ok"}}));
    EXPECT_TRUE(hosttest::waitUntil([&] { return !host.faultyLines("cleanup").empty(); }));
    EXPECT_EQ(host.faultyLines(), (std::vector<std::string>{"instantiate main", "restore main", "cleanup main"}));
    host.finish();
    EXPECT_EQ(host.host->countLog("retrying in-process"), outOfProcess ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Where, ThreadBound, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OutOfProcess" : "InProcess"; });

// What a plugin prints reaches the host's log line by line, behind the
// instance's id, with control characters escaped: it cannot forge a line.
TEST(PluginProcess, WhatAPluginPrintsReachesTheLogEscapedBehindItsId) {
    ProcessHost host;
    ASSERT_EQ(host.loadNamed("Sorvane Faulty", "printer").value("status", ""), "ok");
    EXPECT_EQ(host.render("printer", 4, "print.wav").value("status", ""), "ok");
    EXPECT_TRUE(host.logged("[plugin printer] out 1"));
    EXPECT_TRUE(host.logged("[plugin printer] err \\x1B[31mred\\r[SorvaneAUHost] forged"));
    for (const std::string& line : host.host->logLines()) EXPECT_NE(line.rfind("[SorvaneAUHost] forged", 0), 0u);
}

// A UDP port the plugin opens on all interfaces is not reachable from
// outside its process: a datagram to it from here is refused, while with
// the host's network (the setting that turns the namespace off) it arrives.
TEST(PluginProcess, APortThePluginOpensCannotBeReachedFromOutside) {
    for (const bool isolated : {true, false}) {
        hosttest::Environment environment;
        if (!isolated) environment["SORVANE_PLUGIN_NETWORK"] = "shared";
        ProcessHost host(environment);
        ASSERT_EQ(host.loadNamed("Sorvane Network", "n").value("status", ""), "ok");
        ASSERT_TRUE(hosttest::waitUntil([&] { return !host.faultyLines("port ").empty(); }));
        const int port = std::stoi(host.faultyLines("port ").front().substr(5));

        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
        if (isolated) {
            // Nothing listens on that port here: the kernel answers with a refusal.
            pollfd wait{fd, 0, 0};
            ASSERT_EQ(::poll(&wait, 1, hosttest::kWaitLimitMs), 1);
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != ECONNREFUSED && host.host->countLog("share the host's network") > 0) {
                ::close(fd);
                GTEST_SKIP() << "this kernel gives plugin processes no network of their own: " << host.host->logText();
            }
            EXPECT_EQ(error, ECONNREFUSED);
        } else {
            EXPECT_TRUE(hosttest::waitUntil([&] {
                host.render("n", 60, "n.wav");
                return !host.faultyLines("datagram hello").empty();
            }));
            EXPECT_TRUE(host.logged("[PluginProcess] Plugin processes share the host's network: "
                                    "SORVANE_PLUGIN_NETWORK=shared"));
        }
        ::close(fd);
        EXPECT_EQ(host.faultyLines("datagram").size(), isolated ? 0u : 1u);
    }
}

// With a memory cap, a plugin that takes more than it may ends like a crash,
// and the host is untouched.
TEST(PluginProcess, APluginPastTheMemoryCapFailsLikeACrash) {
#if SORVANE_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space cap";
#endif
    ProcessHost host(hosttest::Environment{{"SORVANE_PLUGIN_MEMORY_LIMIT_MB", "512"}});
    Bystanders others(host);
    ASSERT_EQ(host.loadNamed("Sorvane Faulty", "greedy").value("status", ""), "ok");
    others.play("before");
    const json reply = host.render("greedy", 3, "greedy.wav");
    EXPECT_EQ(reply.value("status", ""), "error");
    EXPECT_EQ(reply.value("message", "").rfind("Plugin process ended: signal ", 0), 0u) << reply;
    EXPECT_TRUE(host.faultyLines("took").empty());
    EXPECT_TRUE(host.settlesAt(1));
    others.expectSameAsBefore();
}

// 1,000 loads and unloads leave no process, zombie, descriptor, shared
// memory or private directory behind; "shutdown" ends every plugin process.
TEST(PluginProcess, ManyLoadsAndUnloadsLeaveNothingBehindAndShutdownEndsEveryProcess) {
    ProcessHost host(hosttest::Environment{{"LV2_PATH", kProbePath}});
    const std::string probe = host.identifier("Sorvane Probe");
    const std::string fds = "/proc/" + std::to_string(host.host->pid()) + "/fd";
    const std::string maps = "/proc/" + std::to_string(host.host->pid()) + "/maps";
    host.load(probe, "warm-up");
    EXPECT_EQ(host.request({{"cmd", "unload"}, {"id", "warm-up"}}), json({{"status", "ok"}}));
    ASSERT_TRUE(host.settlesAt(0));
    // A reaped process's descriptors and shared memory go a little after its
    // reap, once the last of its output is read: count from when they have.
    const auto processesReleased = [&] {
        return fileText(maps).find("sorvane-plugin-block") == std::string::npos &&
               countEntries(host.temporaryDirectory(), "sorvane-plugin.") == 0;
    };
    ASSERT_TRUE(hosttest::waitUntil(processesReleased));
    const size_t descriptors = countEntries(fds);
    for (int cycle = 0; cycle < 1000; ++cycle) {
        const json loaded = host.request({{"cmd", "load"}, {"plugin", probe}, {"id", "p"}});
        ASSERT_EQ(loaded.value("status", ""), "ok") << "cycle " << cycle << ": " << loaded;
        if (cycle % 100 == 0) {
            ASSERT_EQ(host.render("p", 69, "p.wav").value("status", ""), "ok");
        }
        ASSERT_EQ(host.request({{"cmd", "unload"}, {"id", "p"}}), json({{"status", "ok"}}));
    }
    EXPECT_TRUE(host.settlesAt(0));
    // The host lets go of a process's descriptors and shared memory once it
    // has reaped it and read the last of its output.
    EXPECT_TRUE(hosttest::waitUntil(processesReleased));
    EXPECT_TRUE(hosttest::waitUntil([&] { return countEntries(fds) <= descriptors; }))
        << countEntries(fds) << " descriptors, " << descriptors << " before";

    std::vector<pid_t> running;
    for (const char* id : {"a", "b", "c"}) host.load(probe, id);
    ASSERT_TRUE(host.settlesAt(3));
    for (const auto& child : host.pluginProcesses()) running.push_back(child.pid);
    host.finish();
    for (const pid_t pid : running) EXPECT_TRUE(hosttest::waitUntil([&] { return hasEnded(pid); })) << pid;
    EXPECT_EQ(host.host->countLog("[SorvaneAUHost] Unloaded plugin"), 1000u + 1u + 3u);
}

class InstalledOutOfProcess : public testing::TestWithParam<DebianInstrument> {};

// The instruments installed from Debian run out of process (the LV2 host
// tests play them this way), each in a process of its own.
TEST_P(InstalledOutOfProcess, LoadsIntoAProcessOfItsOwnAndPlays) {
    const DebianInstrument& instrument = GetParam();
    Host host(false);
    host.load(instrument.identifier, "lv2");
    EXPECT_EQ(childrenOf(host.host->pid()).size(), 1u);
    const json reply = host.request({{"cmd", "render"}, {"id", "lv2"}, {"note", instrument.note}, {"velocity", 110},
                                     {"duration_ms", 300}, {"output", host.file("note.wav")}});
    EXPECT_EQ(reply.value("status", ""), "ok") << reply;
    auto wav = readWav(host.file("note.wav"));
    ASSERT_TRUE(wav);
    EXPECT_GT(std::max(rms(wav->left, 0, 13230), rms(wav->right, 0, 13230)), 0.005);
    EXPECT_EQ(host.finalCount("retrying in-process"), 0u) << host.logText();
}

INSTANTIATE_TEST_SUITE_P(Debian, InstalledOutOfProcess, testing::ValuesIn(kInstalledInstruments), packageTestName);

}  // namespace
