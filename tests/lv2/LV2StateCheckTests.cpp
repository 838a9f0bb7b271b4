// Checks of state data that may come from anywhere (a saved blob): file names
// and path values must stay inside the instance's state directory.
#include "lv2/state/LV2State.h"
#include "lv2/state/LV2StateDirectory.h"

#include <lv2/atom/atom.h>

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(LV2StateCheck, ContainedRelativePaths) {
    struct Case {
        std::string path;
        bool contained;
    };
    const Case cases[] = {
        {"a", true},           {"a/b.txt", true},      {"probe/detune.txt", true}, {"..a/b", true},
        {"a..", true},         {"", false},            {"/etc/passwd", false},     {"..", false},
        {"../x", false},       {"a/../../x", false},   {"a/./b", false},           {".", false},
        {"a//b", false},       {"a/", false},          {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isContainedRelativePath(c.path), c.contained) << c.path;
}

LV2StateProperty pathProperty(const std::string& path) {
    std::vector<uint8_t> value(path.begin(), path.end());
    value.push_back(0);
    return {"urn:k", LV2_ATOM__Path, 3, value};
}

TEST(LV2StateCheck, SnapshotsFromElsewhere) {
    std::string error;
    EXPECT_TRUE(lv2CheckStateSnapshot({}, &error));
    EXPECT_TRUE(lv2CheckStateSnapshot({{pathProperty("d/f.txt"), pathProperty("/usr/share/x")}, {{"d/f.txt", {1}}}}, &error));

    EXPECT_FALSE(lv2CheckStateSnapshot({{}, {{"../evil", {1}}}}, &error));
    EXPECT_EQ(error, "State file name \"../evil\" is not allowed");
    EXPECT_FALSE(lv2CheckStateSnapshot({{}, {{"/tmp/evil", {1}}}}, &error));
    EXPECT_FALSE(lv2CheckStateSnapshot({{}, {{"a", {1}}, {"a", {2}}}}, &error));
    EXPECT_EQ(error, "State file \"a\" is given twice");
    // One name cannot be a file and the directory of another.
    EXPECT_FALSE(lv2CheckStateSnapshot({{}, {{"a", {1}}, {"a-b", {1}}, {"a.c", {1}}, {"a/b/c", {2}}}}, &error));
    EXPECT_EQ(error, "State file \"a\" is also the directory of \"a/b/c\"");
    EXPECT_TRUE(lv2CheckStateSnapshot({{}, {{"a", {1}}, {"ab/c", {1}}, {"a-b/c", {1}}}}, &error));
    EXPECT_FALSE(lv2CheckStateSnapshot({{pathProperty("../../x")}, {}}, &error));
    EXPECT_EQ(error, "State path \"../../x\" leaves the state directory");
    EXPECT_FALSE(lv2CheckStateSnapshot({{{"", LV2_ATOM__Int, 3, {0, 0, 0, 0}}}, {}}, &error));
}

TEST(LV2StateCheck, DirectoryMapsPathsAndGoesAway) {
    std::string root;
    {
        LV2StateDirectory directory;
        root = directory.path();
        ASSERT_FALSE(root.empty());
        const std::string made = directory.makeFile("sub/dir/file.bin");
        EXPECT_EQ(made, root + "/sub/dir/file.bin");
        EXPECT_TRUE(std::filesystem::is_directory(root + "/sub/dir"));
        // A plugin may hand back a path it was given.
        EXPECT_EQ(directory.makeFile(made), made);
        EXPECT_EQ(directory.makeFile("../outside"), "");
        EXPECT_EQ(directory.makeFile("/etc/passwd"), "");
        EXPECT_EQ(directory.abstractPath(made), "sub/dir/file.bin");
        EXPECT_EQ(directory.abstractPath("/usr/share/sounds/x.wav"), "/usr/share/sounds/x.wav");
        EXPECT_EQ(directory.absolutePath("sub/dir/file.bin"), made);
        EXPECT_EQ(directory.absolutePath("/usr/share/sounds/x.wav"), "/usr/share/sounds/x.wav");
        std::ofstream(made) << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

// The plugin writes the path it is given itself: no path that goes through,
// or names, a link in the directory is given out, and nothing is made
// outside it.
TEST(LV2StateCheck, NoPathThroughALinkIsMade) {
    testsupport::TempDir outside;
    LV2StateDirectory directory;
    const std::filesystem::path root = directory.path();
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directory_symlink(outside.path(), root / "away");
    std::filesystem::create_symlink(outside.file("target"), root / "file-link");
    for (const char* relative : {"away/file.bin", "away/deeper/file.bin", "file-link", "file-link/x"})
        EXPECT_EQ(directory.makeFile(relative), "") << relative;
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_EQ(directory.makeFile("inside/file.bin"), (root / "inside/file.bin").string());
}

}  // namespace
