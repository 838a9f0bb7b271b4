// The component registry: what is installed, in which order, and how a
// description selects components.
#include "PlatformTestSupport.h"
#include "TempDir.h"

#include <TestUnits.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Builds text from a four-byte code, high byte first, and stops at the first zero byte so that
// short codes print without padding. For example, 0x7A000000 yields 'z' at shift 24, then meets a
// zero byte and stops, giving "z".
std::string codeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (const char c = char((code >> shift) & 0xFF)) text += c;
        else break;
    return text;
}

// Turns each component into "type/subtype/manufacturer" text, so that a whole result list can be
// compared in order with one assertion.
std::vector<std::string> identifiers(const std::vector<AVAudioUnitComponentPtr>& components) {
    std::vector<std::string> result;
    for (const auto& component : components) {
        const auto& d = component->audioComponentDescription();
        result.push_back(codeText(d.componentType) + "/" + codeText(d.componentSubType) + "/" +
                         codeText(d.componentManufacturer));
    }
    return result;
}

// Fields left at zero are passed through unchanged; the cases below show that zero in any field
// matches every value in that field.
std::vector<AVAudioUnitComponentPtr> matching(uint32_t type, uint32_t subtype, uint32_t manufacturer) {
    AudioComponentDescription description{};
    description.componentType = type;
    description.componentSubType = subtype;
    description.componentManufacturer = manufacturer;
    return AVAudioUnitComponentManager::sharedAudioUnitComponentManager().componentsMatchingDescription(description);
}

} // namespace

TEST(ComponentRegistry, PlatformInstrumentsFirstThenModulesInRegistrationOrder) {
    // Only the first 17 entries are pinned down, and ASSERT_GE allows more to follow. The two
    // Apple instruments come first, then the test modules in registration order, with "dupl"
    // listed twice.
    const auto all = matching(kAudioUnitType_MusicDevice, 0, 0);
    const std::vector<std::string> expected = {
        "aumu/dls /appl", "aumu/msyn/appl", "aumu/rec /Test", "aumu/nomi/Test", "aumu/rfl0/Test",
        "aumu/rfl3/Test", "aumu/ierr/Test", "aumu/inil/Test", "aumu/aerr/Test", "aumu/anil/Test",
        "aumu/nohd/Test", "aumu/nobs/Test", "aumu/frmt/Test", "aumu/dupl/Test", "aumu/dupl/Test",
        "aumu/z/Test",    "aumu/anon/Test"};
    ASSERT_GE(all.size(), expected.size());
    // Compares only the prefix of the same length as the expected list, so anything registered
    // after it is ignored.
    EXPECT_EQ(identifiers({all.begin(), all.begin() + long(expected.size())}), expected);

    EXPECT_EQ(all[0]->name(), "DLSMusicDevice");
    EXPECT_EQ(all[0]->manufacturerName(), "Apple");
    EXPECT_EQ(all[1]->name(), "AUMIDISynth");
    EXPECT_EQ(all[1]->manufacturerName(), "Apple");
    // Both platform instruments must expose a low-level handle, which the handle-based tests in
    // the other files use.
    EXPECT_TRUE(all[0]->hasLowLevelHandle() && all[1]->hasLowLevelHandle());
    // Index 16 is the last expected entry, "anon"; it reports no name and no manufacturer name as
    // nullopt rather than as empty text.
    EXPECT_EQ(all[16]->name(), std::nullopt);
    EXPECT_EQ(all[16]->manufacturerName(), std::nullopt);
}

TEST(ComponentRegistry, ZeroFieldsMatchAnything) {
    struct Case {
        uint32_t type, subtype, manufacturer;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {0, kAudioUnitSubType_MIDISynth, 0, {"aumu/msyn/appl"}},
        {0, 0, kAudioUnitManufacturer_Apple, {"aumu/dls /appl", "aumu/msyn/appl"}},
        {kAudioUnitType_MusicDevice, kAudioUnitSubType_DLSSynth, kAudioUnitManufacturer_Apple, {"aumu/dls /appl"}},
        {kAudioUnitType_MusicDevice, fourCC("dupl"), kTestUnitManufacturer, {"aumu/dupl/Test", "aumu/dupl/Test"}},
        {kAudioUnitType_MusicDevice, 0x7A000000, 0, {"aumu/z/Test"}},
        {kAudioUnitType_MusicDevice, fourCC("none"), 0, {}},
        {kAudioUnitType_Effect, 0, kAudioUnitManufacturer_Apple, {}},
    };
    // The streamed description labels a failing case, because one loop runs every case.
    for (const auto& c : cases)
        EXPECT_EQ(identifiers(matching(c.type, c.subtype, c.manufacturer)), c.expected)
            << codeText(c.type) << "/" << codeText(c.subtype) << "/" << codeText(c.manufacturer);

    const auto duplicates = matching(kAudioUnitType_MusicDevice, fourCC("dupl"), kTestUnitManufacturer);
    ASSERT_EQ(duplicates.size(), 2u);
    // Two matches for one description are distinct component objects, not one entry returned
    // twice.
    EXPECT_NE(duplicates[0], duplicates[1]);
    // An all-zero query returns as many components as a music-device query, so every component
    // registered at this point is a music device.
    EXPECT_EQ(matching(0, 0, 0).size(), matching(kAudioUnitType_MusicDevice, 0, 0).size());
}

TEST(ComponentRegistry, LaterRegistrationsComeLastAndCanBeRemoved) {
    const AudioComponentDescription odd = describe("aumu", "odd!", "Reg ");
    // Both registrations share one description, so order is the only thing that tells them apart
    // below.
    const auto first = AudioComponentRegister(odd, "Odd", "Registry Test", nullptr);
    // Registered with the trailing false, this component reports no low-level handle, as checked
    // below.
    const auto second = AudioComponentRegister(odd, "Odd again", std::nullopt, nullptr, false);
    // New registrations are appended after every existing component, so the two occupy the last
    // two places in registration order.
    const auto all = matching(0, 0, 0);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], first);
    EXPECT_EQ(all.back(), second);
    EXPECT_FALSE(second->hasLowLevelHandle());

    // Unregistering works once; a second attempt on the same component returns false instead of
    // removing anything.
    EXPECT_TRUE(AudioComponentUnregister(first));
    EXPECT_FALSE(AudioComponentUnregister(first));
    // Querying by manufacturer alone finds what remains of this test's registrations. Removing the
    // second one as well leaves the registry as it was before.
    const auto left = matching(0, 0, fourCC("Reg "));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], second);
    EXPECT_TRUE(AudioComponentUnregister(second));
    EXPECT_TRUE(matching(0, 0, fourCC("Reg ")).empty());
}

// In a fresh process: a file that is not a loadable module is reported and
// skipped; the modules beside it and the platform's instruments still load,
// and an empty or missing directory is no error.
TEST(ComponentRegistryDeathTest, UnloadableModulesAreSkipped) {
    // With the threadsafe style the child re-runs the test binary, so its registry is built after
    // setenv has changed the search path.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* units = std::getenv("AU_COMPONENT_PATH");
    ASSERT_NE(units, nullptr);
    const testsupport::TempDir directory;
    const std::string broken = directory.file("broken.so");
    std::ofstream(broken) << "not a shared object";
    // A colon-separated search path: the temporary directory holding broken.so, an empty entry, a
    // directory that does not exist, then the original module directory.
    const std::string path = directory.path().string() + "::/nonexistent-directory:" + units;
    // The child exits with 0 only if the platform instruments, at least 17 instruments and the
    // "rec " module all loaded. Its stderr must also name broken.so.
    EXPECT_EXIT(
        {
            setenv("AU_COMPONENT_PATH", path.c_str(), 1);
            const auto all = matching(kAudioUnitType_MusicDevice, 0, 0);
            const bool ok = all.size() >= 17 && all[0]->name() == "DLSMusicDevice" &&
                            matching(0, fourCC("rec "), kTestUnitManufacturer).size() == 1;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "cannot load component module .*broken\\.so");
}
