#include "LV2HostSupport.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace lv2test {

namespace {

hosttest::Environment environmentFor(bool probeOnly, const std::string& probeLog) {
    hosttest::Environment environment;
    environment["AU_COMPONENT_PATH"] = std::nullopt;
    environment["DISPLAY"] = std::nullopt;
    environment["LV2_PATH"] = probeOnly ? std::optional<std::string>(kProbePath) : std::nullopt;
    environment["SORVANE_LV2_PROBE_LOG"] = probeLog;
    return environment;
}

}  // namespace

Host::Host(bool probeOnly) {
    process = hosttest::HostProcess::startListening(dir.file("host.sock"), environmentFor(probeOnly, probeLog()));
    if (process) client = hosttest::HostClient::connect(dir.file("host.sock"));
    if (!client) ADD_FAILURE() << "could not connect to the host";
}

Host::~Host() { finish(); }

void Host::finish() {
    if (!process || process->hasExited()) return;
    if (client) client->request({{"cmd", "shutdown"}});
    EXPECT_EQ(process->waitForExit(), 0) << logText();
}

json Host::request(const json& body) {
    if (!client) return json::object();
    auto reply = client->request(body);
    return reply ? *reply : json::object();
}

void Host::load(const std::string& identifier, const std::string& pluginId) {
    const json reply = request({{"cmd", "load"}, {"plugin", identifier}, {"id", pluginId}});
    ASSERT_EQ(reply, json({{"status", "ok"}, {"id", pluginId}})) << logText();
}

std::vector<std::string> Host::probeLines(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::ifstream in(probeLog());
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

std::string identifierNamed(const json& listReply, const std::string& name) {
    if (!listReply.contains("plugins")) return {};
    for (const auto& plugin : listReply.at("plugins"))
        if (plugin.value("name", "") == name) return plugin.value("identifier", "");
    return {};
}

std::optional<Audio> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
    const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    if (read != info.frames || info.channels != 2) return std::nullopt;
    Audio audio;
    for (size_t i = 0; i < size_t(info.frames); ++i) {
        audio.left.push_back(interleaved[2 * i]);
        audio.right.push_back(interleaved[2 * i + 1]);
    }
    return audio;
}

std::optional<Audio> readRing(const std::string& path, size_t frames) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < frames * 2 * sizeof(float)) return std::nullopt;
    const auto* samples = reinterpret_cast<const float*>(bytes.data());
    Audio audio;
    for (size_t i = 0; i < frames; ++i) {
        audio.left.push_back(samples[2 * i]);
        audio.right.push_back(samples[2 * i + 1]);
    }
    return audio;
}

float peak(const std::vector<float>& samples, size_t from, size_t to) {
    float result = 0;
    for (size_t i = from; i < std::min(to, samples.size()); ++i) result = std::max(result, std::fabs(samples[i]));
    return result;
}

double rms(const std::vector<float>& samples, size_t from, size_t to) {
    to = std::min(to, samples.size());
    if (from >= to) return 0;
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

std::optional<size_t> firstNonZero(const std::vector<float>& samples, size_t from) {
    for (size_t i = from; i < samples.size(); ++i)
        if (samples[i] != 0.0f) return i;
    return std::nullopt;
}

}  // namespace lv2test
