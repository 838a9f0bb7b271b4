// What the effect reads from a host's instantiation arguments.
#include "MinimalLV2Host.h"

#include <LV2HostSettings.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace effecttest {
namespace {

// A host's feature list built option by option.
class Features {
public:
    // Appends one option: the key and type URIs go through the test's urid map, the subject is 0,
    // and the value is held by pointer, so it must outlive the list.
    Features& option(const char* key, const char* type, uint32_t size, const void* value,
                     LV2_Options_Context context = LV2_OPTIONS_INSTANCE) {
        options_.push_back({context, 0, map_.map(key), size, map_.map(type), value});
        return *this;
    }
    // An int atom of sizeof(int32_t) bytes, the only form the effect accepts for block lengths in
    // these tests.
    Features& intOption(const char* key, const int32_t* value) {
        return option(key, LV2_ATOM__Int, sizeof(int32_t), value);
    }
    Features& flag(const char* uri) {
        flags_.push_back(uri);
        return *this;
    }
    // Leaves urid:map out of the feature list, so the effect cannot map the option keys it looks
    // for.
    Features& withoutMap() {
        offerMap_ = false;
        return *this;
    }
    // Rebuilt on each call; the returned array and what it points at stay valid until the next
    // call or the object's destruction.
    const LV2_Feature* const* list() {
        terminated_ = options_;
        // The options array ends with an empty entry, the end marker the LV2 options feature
        // defines.
        terminated_.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
        storage_.clear();
        if (offerMap_) storage_.push_back({LV2_URID__map, map_.feature()});
        // Points into terminated_, a copy, so later calls to option() change options_ without
        // disturbing a list already handed out.
        storage_.push_back({LV2_OPTIONS__options, terminated_.data()});
        // Flags are features with no data, named only by URI.
        for (const char* uri : flags_) storage_.push_back({uri, nullptr});
        pointers_.clear();
        // Pointers are taken only after storage_ is complete, because a push_back could have moved
        // its elements.
        for (const auto& feature : storage_) pointers_.push_back(&feature);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    URIDMap map_;
    bool offerMap_ = true;
    std::vector<LV2_Options_Option> options_, terminated_;
    std::vector<const char*> flags_;
    std::vector<LV2_Feature> storage_;
    std::vector<const LV2_Feature*> pointers_;
};

// Options point at their values, so these live for the whole program instead of inside each test.
const int32_t k512 = 512, k128 = 128, k64 = 64, kZero = 0, kNegative = -4;
const float kFloat512 = 512.0f;
const int64_t kLong512 = 512;

TEST(LV2HostSettings, OnlyTheApplicationsRateIsAccepted) {
    // A null feature list at 44100 Hz is accepted.
    EXPECT_FALSE(readLV2HostSettings(44100.0, nullptr).refusal);
    const struct {
        double rate;
        const char* shown;
    } refused[] = {{48000.0, "48000"}, {22050.0, "22050"}, {88200.0, "88200"}, {44100.5, "44100.5"}, {0.0, "0"}};
    for (const auto& c : refused) {
        const auto settings = readLV2HostSettings(c.rate, nullptr);
        ASSERT_TRUE(settings.refusal) << c.rate;
        EXPECT_EQ(*settings.refusal, std::string("the host runs at ") + c.shown +
                                         " Hz, but the effect exchanges audio with the application at 44100 Hz only");
    }
    // NaN and infinity are refused too; their text is left unchecked.
    EXPECT_TRUE(readLV2HostSettings(std::nan(""), nullptr).refusal);
    EXPECT_TRUE(readLV2HostSettings(std::numeric_limits<double>::infinity(), nullptr).refusal);
}

TEST(LV2HostSettings, ReadsTheAnnouncedBlockLengths) {
    Features features;
    // The minimum is read as well; only the two flags given are set, so fixedBlockLength stays
    // false.
    features.intOption(LV2_BUF_SIZE__maxBlockLength, &k512)
        .intOption(LV2_BUF_SIZE__nominalBlockLength, &k128)
        .intOption(LV2_BUF_SIZE__minBlockLength, &k64)
        .flag(LV2_BUF_SIZE__boundedBlockLength)
        .flag(LV2_BUF_SIZE__powerOf2BlockLength);
    const auto settings = readLV2HostSettings(44100.0, features.list());
    EXPECT_EQ(settings.maxBlockLength, 512u);
    EXPECT_EQ(settings.nominalBlockLength, 128u);
    EXPECT_EQ(settings.minBlockLength, 64u);
    EXPECT_TRUE(settings.boundedBlockLength);
    EXPECT_FALSE(settings.fixedBlockLength);
    EXPECT_TRUE(settings.powerOf2BlockLength);
    EXPECT_FALSE(settings.refusal);
    // The description lists the parts in a fixed order: maximum, nominal, minimum, bounded, powers
    // of two.
    EXPECT_EQ(describeLV2HostSettings(settings),
              "44100 Hz, blocks of up to 512 frames, nominally 128 frames, at least 64 frames, bounded, powers of two");
}

TEST(LV2HostSettings, IgnoresLengthsItCannotReadSafely) {
    struct Case {
        const char* what;
        std::function<void(Features&)> build;
    };
    // Each case spoils one aspect of an otherwise valid maximum, and each must leave the maximum
    // unset without refusing the host.
    const Case cases[] = {
        {"no urid:map to read the keys with",
         [](Features& f) { f.intOption(LV2_BUF_SIZE__maxBlockLength, &k512).withoutMap(); }},
        {"a float instead of an int",
         [](Features& f) { f.option(LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Float, sizeof(float), &kFloat512); }},
        {"a long instead of an int",
         [](Features& f) { f.option(LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Long, sizeof(int64_t), &kLong512); }},
        {"an int of the wrong size",
         [](Features& f) { f.option(LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Int, 2, &k512); }},
        {"no value", [](Features& f) { f.option(LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Int, 4, nullptr); }},
        {"zero", [](Features& f) { f.intOption(LV2_BUF_SIZE__maxBlockLength, &kZero); }},
        {"negative", [](Features& f) { f.intOption(LV2_BUF_SIZE__maxBlockLength, &kNegative); }},
        {"an option about something else than the instance",
         [](Features& f) {
             f.option(LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Int, 4, &k512, LV2_OPTIONS_PORT);
         }},
    };
    for (const auto& c : cases) {
        Features features;
        // A fresh Features per case, so no option carries over from one case into the next.
        c.build(features);
        const auto settings = readLV2HostSettings(44100.0, features.list());
        EXPECT_FALSE(settings.maxBlockLength) << c.what;
        EXPECT_FALSE(settings.refusal) << c.what;
        EXPECT_EQ(describeLV2HostSettings(settings), "44100 Hz, no maximum block length announced") << c.what;
    }
}

TEST(LV2HostSettings, NoFeaturesAtAll) {
    const LV2_Feature* const empty[] = {nullptr};
    // Both a null pointer and a list holding only its terminating null; the cast gives the braced
    // list a single element type.
    for (const LV2_Feature* const* features : {static_cast<const LV2_Feature* const*>(nullptr), &empty[0]}) {
        const auto settings = readLV2HostSettings(44100.0, features);
        EXPECT_FALSE(settings.maxBlockLength);
        EXPECT_FALSE(settings.boundedBlockLength);
        EXPECT_FALSE(settings.refusal);
    }
}

TEST(LV2HostSettings, FixedBlocksAreNamedAsSuch) {
    Features features;
    features.intOption(LV2_BUF_SIZE__maxBlockLength, &k512)
        .flag(LV2_BUF_SIZE__fixedBlockLength)
        .flag(LV2_BUF_SIZE__boundedBlockLength);
    const auto settings = readLV2HostSettings(44100.0, features.list());
    EXPECT_TRUE(settings.fixedBlockLength);
    // With fixed announced, the description says "fixed" and leaves out "bounded", even though
    // that flag was given too.
    EXPECT_EQ(describeLV2HostSettings(settings), "44100 Hz, blocks of up to 512 frames, fixed");
}

} // namespace
} // namespace effecttest
