// The request fuzzer's seed corpus and every regression case of its
// findings (tests/host/fuzz), replayed through the command handlers: each
// reply keeps the envelope, and nothing crashes.
#include "RequestReplay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Before anything asks for the component registry.
const bool unitsInstalled = (RequestReplay::installTestUnits(), true);

std::vector<std::filesystem::path> casesIn(const char* folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(SORVANE_FUZZ_CORPUS_DIR) / folder, ignored))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void replayAll(const char* folder) {
    ASSERT_TRUE(unitsInstalled);
    RequestReplay replay;
    ASSERT_FALSE(replay.scratch().empty());
    for (const auto& file : casesIn(folder)) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(replay.replay(bytes.str()), std::vector<std::string>{});
    }
}

}  // namespace

TEST(FuzzCorpus, SeedsReplay) {
    EXPECT_FALSE(casesIn("seeds").empty());
    replayAll("seeds");
}

TEST(FuzzCorpus, RegressionCasesReplay) {
    EXPECT_FALSE(casesIn("regressions").empty());
    replayAll("regressions");
}
