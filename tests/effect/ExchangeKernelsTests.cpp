// The audio work of a cycle on plain buffers: every layout in which a host
// may hand over its buffers gives the same samples, one rounding each, and
// the rings wrap at their length.
#include <ExchangeKernels.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace effecttest {
namespace {

using exchangekernels::CycleBuffers;
using exchangekernels::Rings;

constexpr float kGain = 0.3f;

std::vector<float> values(size_t n, float start, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i % 97);
    return v;
}

// How the output buffers lie against the input buffers.
enum class Layout { separate, inPlace, outputsSwapped, leftOutputOnRightInput };

struct LayoutCase {
    const char* name;
    Layout layout;
    size_t frames;
    uint64_t position;
};
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class ExchangeCycleTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ExchangeCycleTest, MixesTheApplicationsAudioWithTheScaledInput) {
    const LayoutCase& c = GetParam();
    constexpr uint64_t kRing = 100;
    const std::vector<float> left = values(c.frames, 0.5f, -0.01f), right = values(c.frames, -0.25f, 0.02f);
    const std::vector<float> fromApplication = values(kRing, 1.0f, 0.125f);
    std::vector<float> toApplication(kRing, -9.0f);

    // Two input arrays and two spare output arrays; the layout picks which
    // ones the output list points at.
    std::vector<float> a = left, b = right, spareL(c.frames, 7.0f), spareR(c.frames, 7.0f);
    CycleBuffers buffers{a.data(), b.data(), spareL.data(), spareR.data()};
    switch (c.layout) {
    case Layout::separate: break;
    case Layout::inPlace: buffers.outputLeft = a.data(), buffers.outputRight = b.data(); break;
    case Layout::outputsSwapped: buffers.outputLeft = b.data(), buffers.outputRight = a.data(); break;
    case Layout::leftOutputOnRightInput: buffers.outputLeft = b.data(); break;
    }
    const uint64_t next = exchangekernels::exchangeCycle(buffers, Rings{fromApplication.data(), toApplication.data(), kRing},
                                                        c.position, kGain, c.frames);
    EXPECT_EQ(next, (c.position + c.frames) % kRing);

    std::vector<float> expectedRing(kRing, -9.0f);
    for (size_t i = 0; i < c.frames; ++i) {
        const uint64_t k = (c.position + i) % kRing;
        ASSERT_EQ(buffers.outputLeft[i], std::fma(kGain, left[i], fromApplication[k])) << i;
        ASSERT_EQ(buffers.outputRight[i], std::fma(kGain, right[i], fromApplication[k])) << i;
        expectedRing[k] = left[i] + right[i];
    }
    EXPECT_EQ(toApplication, expectedRing);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExchangeCycleTest,
    ::testing::Values(LayoutCase{"Separate", Layout::separate, 64, 0},
                      LayoutCase{"SeparateWrapping", Layout::separate, 64, 90},
                      LayoutCase{"InPlace", Layout::inPlace, 64, 0},
                      LayoutCase{"InPlaceWrapping", Layout::inPlace, 64, 70},
                      LayoutCase{"OutputsSwapped", Layout::outputsSwapped, 64, 50},
                      LayoutCase{"LeftOutputOnRightInput", Layout::leftOutputOnRightInput, 64, 99},
                      LayoutCase{"LongerThanTheRing", Layout::separate, 250, 30},
                      LayoutCase{"NoFrames", Layout::separate, 0, 42}),
    [](const auto& info) { return std::string(info.param.name); });

// The position may come in beyond the ring (a ring shorter than before).
TEST(ExchangeCycle, StartsAtThePositionModuloTheRing) {
    std::vector<float> in(4, 1.0f), outL(4), outR(4), fromApplication(10, 0.0f), toApplication(10, -9.0f);
    const CycleBuffers split{in.data(), in.data(), outL.data(), outR.data()};
    EXPECT_EQ(exchangekernels::exchangeCycle(split, Rings{fromApplication.data(), toApplication.data(), 10}, 27, 1.0f, 4),
              1u);
    EXPECT_EQ(toApplication, (std::vector<float>{2.0f, -9.0f, -9.0f, -9.0f, -9.0f, -9.0f, -9.0f, 2.0f, 2.0f, 2.0f}));
}

} // namespace
} // namespace effecttest
