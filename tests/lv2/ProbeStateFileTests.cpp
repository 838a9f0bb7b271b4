// The files of an LV2 instance's state through the real host binary, with the
// probe (whose state names a file of its own, "probe/detune.txt"): a state
// that cannot be written whole leaves the previous files as they were, only
// the files of the current state stay, links in the state directory carry no
// write outside it, and the directories of a killed host go at the next start.
// The host runs with TMPDIR pointing at a directory of the test, where it
// makes its instances' state directories.
#include "LV2HostSupport.h"

#include <Platform/NSData.h>
#include <Platform/NSPropertyListSerialization.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

using namespace lv2test;

namespace {

constexpr const char* kProbe = "aumu/prIE/Sorv";

// Relative path -> contents of every entry below a directory; a link shows
// as "-> <target>", and is not followed.
using Listing = std::map<std::string, std::string>;

Listing listing(const std::string& directory) {
    Listing entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = std::filesystem::relative(it->path(), directory).string();
        if (it->is_symlink()) {
            entries[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[relative + "/"] = "";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            entries[relative] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return entries;
}

// The state directories the host made under `root`.
std::vector<std::string> stateDirectories(const std::string& root) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error))
        if (entry.path().filename().string().starts_with("sorvane-lv2")) found.push_back(entry.path().string());
    return found;
}

PropertyList::Dictionary stateOf(const json& reply) {
    const auto bytes = initWithBase64EncodedString(reply.value("preset_data_b64", ""));
    if (!bytes) return {};
    const auto plist = NSPropertyListSerialization::propertyListWithData(*bytes, 0, nullptr, nullptr);
    return plist && plist->dictionary() ? *plist->dictionary() : PropertyList::Dictionary{};
}

std::string blobOf(const PropertyList::Dictionary& state) {
    const auto data = NSPropertyListSerialization::dataWithPropertyList(state, NSPropertyListBinaryFormat_v1_0, 0,
                                                                        nullptr);
    return data ? base64EncodedStringWithOptions(*data) : std::string();
}

// The probe's state with these files instead of its own; "probe/detune.txt"
// (which its restore reads) holds 7 unless given.
using Files = std::map<std::string, std::string>;
PropertyList::Dictionary withFiles(PropertyList::Dictionary state, Files files) {
    files.try_emplace("probe/detune.txt", "7\n");
    PropertyList::Dictionary carried;
    for (const auto& [name, contents] : files) carried.emplace(name, NSData(contents.begin(), contents.end()));
    state["files"] = std::move(carried);
    return state;
}

// What a state with these files leaves in the state directory.
Listing expectedListing(Files files) {
    files.try_emplace("probe/detune.txt", "7\n");
    Listing entries;
    for (const auto& [name, contents] : files) {
        entries[name] = contents;
        for (auto parent = std::filesystem::path(name).parent_path(); !parent.empty(); parent = parent.parent_path())
            entries[parent.string() + "/"] = "";
    }
    return entries;
}

json apply(Host& host, const std::string& pluginId, const PropertyList::Dictionary& state) {
    return host.request({{"cmd", "apply_preset"}, {"id", pluginId}, {"preset_data_b64", blobOf(state)}});
}

// In process: the instance directory is the host's own, under the TMPDIR given.
hosttest::Environment inTemporaryDirectory(const std::string& directory) {
    return {{"TMPDIR", directory}, {"SORVANE_PLUGIN_PROCESS", "none"}};
}

// A probe instance and its state directory (made by its first save).
struct ProbeInstance {
    PropertyList::Dictionary state;
    std::string directory;
};
ProbeInstance loadProbe(Host& host, const std::string& root) {
    host.load(kProbe, "probe");
    ProbeInstance instance;
    instance.state = stateOf(host.request({{"cmd", "get_parameters"}, {"id", "probe"}}));
    EXPECT_TRUE(instance.state.contains("plugin")) << "no state";
    const auto directories = stateDirectories(root);
    EXPECT_EQ(directories.size(), 1u);
    if (!directories.empty()) instance.directory = directories.front();
    return instance;
}

// A state that does not fit the disk fails with the reason; the files of the
// state before stay byte for byte, nothing of the new one is left behind
// (no part of a file, no directory it made), and the instance goes on.
TEST(LV2StateFiles, AStateThatCannotBeWrittenWholeLeavesThePreviousFilesAsTheyWere) {
    const std::string previousSample(size_t(1) << 20, 'a');
    const std::string bigSample(size_t(7) << 19, 'b');  // 3.5 MiB
    const Files previous{{"probe/detune.txt", "5\n"}, {"sample.bin", previousSample}};
    struct Case {
        const char* what;
        Files next;
        std::string failing;
    };
    const std::vector<Case> cases{
        {"a file that replaces one of the same name", {{"sample.bin", bigSample}}, "sample.bin"},
        {"after a file that was written whole", {{"probe/detune.txt", "9\n"}, {"sample.bin", bigSample}},
         "sample.bin"},
        {"in directories of its own", {{"new/dir/big.bin", bigSample}}, "new/dir/big.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hosttest::SmallFileSystem disk(size_t(4) << 20);
        if (disk.path().empty()) GTEST_SKIP() << disk.skipReason();
        Host host(true, inTemporaryDirectory(disk.path()));
        const ProbeInstance probe = loadProbe(host, disk.path());
        ASSERT_FALSE(probe.directory.empty());
        ASSERT_EQ(apply(host, "probe", withFiles(probe.state, previous)), json({{"status", "ok"}}));
        const Listing before = listing(probe.directory);
        ASSERT_EQ(before, expectedListing(previous));

        EXPECT_EQ(apply(host, "probe", withFiles(probe.state, c.next)),
                  json({{"status", "error"},
                        {"message", "Could not write state file \"" + c.failing + "\": No space left on device"}}));
        EXPECT_EQ(listing(probe.directory), before);
        // The previous state is still the instance's, and a state that fits is taken.
        EXPECT_EQ(host.probeLines("restore"), std::vector<std::string>{"restore 0 5"});
        EXPECT_EQ(apply(host, "probe", withFiles(probe.state, {{"probe/detune.txt", "3\n"}})),
                  json({{"status", "ok"}}));
        EXPECT_EQ(listing(probe.directory), expectedListing({{"probe/detune.txt", "3\n"}}));
    }
}

// After each state is taken, the directory holds the files of that state and
// nothing else: files of earlier states (and strays) go, and so do the
// directories they leave empty.
TEST(LV2StateFiles, OnlyTheFilesOfTheCurrentStateStay) {
    hosttest::TempDir root;
    Host host(true, inTemporaryDirectory(root.path()));
    const ProbeInstance probe = loadProbe(host, root.path());
    ASSERT_FALSE(probe.directory.empty());
    const std::string take(size_t(1) << 20, 't');
    const std::vector<Files> states{
        {{"take-1.bin", take}},
        {{"take-2.bin", take}, {"takes/a.bin", "a"}, {"takes/deeper/b.bin", "b"}},
        {{"take-3.bin", take}, {"takes/a.bin", "A"}},
        {{"take-4.bin", take}, {"probe/detune.txt", "2\n"}},
        {},
    };
    for (size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 3) {
            std::ofstream(probe.directory + "/stray.txt") << "left by someone";
            ASSERT_EQ(::symlink("/etc/hostname", (probe.directory + "/stray-link").c_str()), 0);
        }
        ASSERT_EQ(apply(host, "probe", withFiles(probe.state, states[i])), json({{"status", "ok"}}));
        EXPECT_EQ(listing(probe.directory), expectedListing(states[i]));
    }
}

// A link placed in the state directory (to a file, or to a directory,
// directly or further down a state file's path) never takes a write outside
// it: the state is refused naming the link, and nothing is written anywhere.
TEST(LV2StateFiles, LinksInTheStateDirectoryAreNotFollowed) {
    struct Case {
        const char* link;      // in the state directory
        const char* pointsTo;  // in the outside directory ("" for the directory itself)
        const char* file;      // of the state
    };
    const std::vector<Case> cases{
        {"sample.bin", "target.bin", "sample.bin"},
        {"sub", "", "sub/sample.bin"},
        {"sub", "", "sub/deeper/sample.bin"},
        {"probe", "", "probe/detune.txt"},
        {"dangling.bin", "missing.bin", "dangling.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        hosttest::TempDir root, outside;
        std::ofstream(outside.file("target.bin")) << "outside";
        Host host(true, inTemporaryDirectory(root.path()));
        const ProbeInstance probe = loadProbe(host, root.path());
        ASSERT_FALSE(probe.directory.empty());
        const std::string linkPath = probe.directory + "/" + c.link;
        std::filesystem::remove_all(linkPath);
        const std::string target = std::string(c.pointsTo).empty() ? outside.path().string() : outside.file(c.pointsTo);
        ASSERT_EQ(::symlink(target.c_str(), linkPath.c_str()), 0);
        const Listing inside = listing(probe.directory), outsideBefore = listing(outside.path());

        EXPECT_EQ(apply(host, "probe", withFiles(probe.state, {{c.file, "written"}})),
                  json({{"status", "error"},
                        {"message", std::string("State file \"") + c.file +
                                        "\" would be written through the link \"" + c.link +
                                        "\" in the state directory"}}));
        EXPECT_EQ(listing(outside.path()), outsideBefore);
        EXPECT_EQ(listing(probe.directory), inside);
    }
}

// A host that is killed leaves its instances' state directories behind; the
// next host to start removes them (only directories named like ours, of
// processes that no longer run) and says so once.
TEST(LV2StateFiles, TheStateDirectoriesOfAKilledHostAreRemovedAtTheNextStart) {
    hosttest::TempDir root;
    std::string abandoned;
    {
        Host killed(true, inTemporaryDirectory(root.path()));
        abandoned = loadProbe(killed, root.path()).directory;
        ASSERT_FALSE(abandoned.empty());
        std::ofstream(abandoned + "/sample.bin") << "left behind";
        killed.host->kill();
        EXPECT_EQ(killed.host->waitForExit(), 128 + SIGKILL);
    }
    ASSERT_TRUE(std::filesystem::exists(abandoned));
    // Named like ours but of a running process (this one), named otherwise,
    // and a link named like an abandoned directory: all stay.
    const std::vector<std::string> kept{
        root.file("sorvane-lv2-" + std::to_string(::getpid()) + ".Ab12Cd"),
        root.file("sorvane-lv2.Ab12Cd"),
        root.file("sorvane-lv2-x.Ab12Cd"),
        root.file("other"),
    };
    for (const std::string& directory : kept) std::filesystem::create_directory(directory);
    const std::string link = abandoned.substr(0, abandoned.size() - 6) + "LiNk00";
    ASSERT_EQ(::symlink(root.file("other").c_str(), link.c_str()), 0);

    Host next(true, inTemporaryDirectory(root.path()));
    EXPECT_EQ(next.request({{"cmd", "list_plugins"}}).value("status", ""), "ok");
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    for (const std::string& directory : kept) EXPECT_TRUE(std::filesystem::is_directory(directory)) << directory;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(next.finalCount("[LV2] Removed 1 state directory left by processes that no longer run from " +
                              root.path().string()),
              1u);
    EXPECT_EQ(next.host->countLog("[LV2] Removed"), 1u);
}

}  // namespace
