// Shared pieces of the LV2 tests through the host binary: a host started
// with a chosen set of LV2 bundles, one connection to it, and readers for
// the audio it writes and for the probe's record of what it saw.
#pragma once

#include "AudioMeasures.h"
#include "AudioTestSupport.h"
#include "HostProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lv2test {

using nlohmann::json;

// The probe bundle and the LV2 vocabulary bundles it needs, as LV2_PATH.
inline constexpr const char* kProbePath = SORVANE_LV2_TEST_PATH;

// A host and one connection to it. With `probeOnly`, LV2_PATH holds only the
// probe bundle (and the probe records into probeLog()); otherwise the host
// sees the LV2 bundles installed on the machine. `extra` is set on top.
struct Host : hostaudio::HostSession {
    explicit Host(bool probeOnly, hosttest::Environment extra = {});

    std::string probeLog() const { return dir.file("probe.log"); }
    // The probe's record lines so far, and those that start with `prefix`.
    std::vector<std::string> probeLines(const std::string& prefix = "") const;
    std::string logText() const { return host ? host->logText() : ""; }
};

// Identifier of the listed plugin with this name; empty when none is listed.
std::string identifierNamed(const json& listReply, const std::string& name);

// Two channels of float samples.
struct Audio {
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
};
std::optional<Audio> readWav(const std::string& path);
// The first `frames` frames of a ring file written from index 0.
std::optional<Audio> readRing(const std::string& path, size_t frames);

using testsupport::firstNonZero;
using testsupport::peak;
using testsupport::rms;

}  // namespace lv2test
