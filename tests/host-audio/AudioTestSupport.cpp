/*
 * Starts a host process for the audio-path tests and reads back the files it writes. A HostSession
 * launches the host on host.sock in its temp directory, with the test units' record log and the
 * LV2 probe log pointed into that directory, then opens one client. finish() asks the host to shut
 * down and checks its exit status. Both the destructor and finalCount go through finish(), so
 * counts are taken only after the host has exited. readWav and readRing turn output files into
 * samples for measuring.
 */
#include "AudioTestSupport.h"

#include "AudioMeasures.h"

#include <sndfile.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace hostaudio {

namespace {

// Directory of the test component module, handed in by the build.
hosttest::Environment hostEnvironment(bool withTestUnits, const std::string& recordPath,
                                      const std::string& probeLogPath, hosttest::Environment extra) {
    hosttest::Environment environment = std::move(extra);
    // Assigned in every case, so this key always overrides whatever `extra` held for it.
    environment["AU_COMPONENT_PATH"] =
        withTestUnits ? std::optional<std::string>(SORVANE_TEST_UNITS_DIR) : std::nullopt;
    environment["SORVANE_TEST_UNIT_LOG"] = recordPath;
    environment["SORVANE_LV2_PROBE_LOG"] = probeLogPath;
    return environment;
}

}  // namespace

HostSession::HostSession(bool withTestUnits, hosttest::Environment extra) {
    host = hosttest::HostProcess::startListening(
        dir.file("host.sock"),
        hostEnvironment(withTestUnits, dir.file("units.log"), dir.file("probe.log"), std::move(extra)));
    // The client is only attempted when the host started. The failure below is non-fatal, so a
    // broken session still constructs, and request() then returns empty objects.
    if (host) client = hosttest::HostClient::connect(dir.file("host.sock"));
    if (!client) ADD_FAILURE() << "could not connect to the host";
}

HostSession::~HostSession() { finish(); }

void HostSession::finish() {
    // Returns early once the host has exited, so the second call and the destructor do nothing.
    if (!host || host->hasExited()) return;
    if (client) client->request({{"cmd", "shutdown"}});
    EXPECT_EQ(host->waitForExit(), 0) << host->logText();
}

size_t HostSession::finalCount(const std::string& fragment) {
    finish();
    // Gives 0 when the host never started.
    return host ? host->countLog(fragment) : 0;
}

json HostSession::request(const json& body) {
    if (!client) return json::object();
    auto reply = client->request(body);
    return reply ? *reply : json::object();
}

std::unique_ptr<hosttest::HostClient> HostSession::connect() { return hosttest::HostClient::connect(dir.file("host.sock")); }

void HostSession::load(const std::string& identifier, const std::string& pluginId) {
    const json reply = request({{"cmd", "load"}, {"plugin", identifier}, {"id", pluginId}});
    // A fatal assertion here leaves only load(), not the calling test.
    ASSERT_EQ(reply, json({{"status", "ok"}, {"id", pluginId}})) << (host ? host->logText() : "");
}

// An empty prefix matches every line, because rfind("", 0) is 0.
std::vector<std::string> HostSession::records() const { return linesStartingWith(dir.file("units.log"), ""); }

std::vector<std::string> HostSession::records(const std::string& prefix) const {
    return linesStartingWith(dir.file("units.log"), prefix);
}

std::vector<std::string> linesStartingWith(const std::string& path, const std::string& prefix) {
    std::vector<std::string> lines;
    // A missing file yields an empty vector, because the first getline fails.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

int WavFile::peak(int64_t from, int64_t to) const {
    // Frames are clamped to [0, frames] and then scaled to interleaved indexes. For example, with
    // 100 stereo frames, peak(90, 200) scans samples 180 to 200.
    const auto sampleAt = [&](int64_t frame) { return size_t(std::clamp<int64_t>(frame, 0, frames)) * size_t(channels); };
    return testsupport::peak(samples, sampleAt(from), sampleAt(to));
}

std::optional<WavFile> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    WavFile wav;
    wav.format = info.format;
    wav.channels = info.channels;
    wav.sampleRate = info.samplerate;
    wav.frames = info.frames;
    wav.samples.resize(size_t(info.frames) * size_t(info.channels));
    // libsndfile converts whatever the file's subtype is to 16-bit samples.
    const sf_count_t read = sf_readf_short(file, wav.samples.data(), info.frames);
    sf_close(file);
    // The file is already closed when a short read is rejected.
    if (read != info.frames) return std::nullopt;
    return wav;
}

std::optional<RingFile> readRing(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RingFile ring;
    ring.bytes = bytes.size();
    // Trailing bytes that do not make a whole float are dropped but still counted in `bytes`. For
    // example, a 10-byte file gives 2 samples and bytes = 10.
    ring.samples.resize(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), ring.samples.size() * sizeof(float), reinterpret_cast<char*>(ring.samples.data()));
    return ring;
}

void writeFile(const std::string& path, size_t bytes, char value) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(bytes, value);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // Any path stat succeeds on counts as existing, directories included.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace hostaudio
