// The model checks called directly: hand-built character maps, one fault at a
// time, and the models spm_train makes (their directory is the one argument
// after gtest's own).
#include "ModelCheck.h"

#include <sentencepiece_model.pb.h>
#include <sentencepiece_processor.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pemrix::tokenizer::FindCharsMapFault;
using pemrix::tokenizer::FindModelFault;
using pemrix::tokenizer::LoadCheckedModel;
using pemrix::tokenizer::ReadModelFile;

// Set by main from the last command-line argument before any test runs.
fs::path gModels;

// Units of a darts-clone double array, as SentencePiece reads them.
constexpr uint32_t kLeafBit = 1U << 8;
// A unit left at this value matches no input byte, so it acts as an empty slot.
constexpr uint32_t kNoLabel = 1U << 31;  // a label no input byte matches

// Packs the offset from bit 10 upwards, the leaf flag at bit 8 and the label in the low byte. For
// example, Transition(0, 256, false) is 256 << 10 = 262144.
uint32_t Transition(uint8_t label, uint32_t offset, bool leaf) {
  return (offset << 10) | (leaf ? kLeafBit : 0) | label;
}
// With the high bit set, the value is a byte offset into the replacements.
uint32_t Leaf(uint32_t value) { return kNoLabel | value; }

// A small character map of two blocks, mapping "a" to "b" and "ab" to "c":
// the root's offset leads to state 256; 'a' (unit 256 ^ 0x61) has a leaf and
// leads to state 352, whose unit holds the leaf; 'b' from there (unit
// 352 ^ 0x62) has a leaf and leads to state 384, whose unit holds it.
struct CharsMap {
  // Two blocks of 256 units, every unit empty until the constructor fills some.
  std::vector<uint32_t> units = std::vector<uint32_t>(512, kNoLabel);
  // "b" starts at byte 0 and "c" at byte 2; the explicit length keeps both terminating zeros.
  std::string replacements{"b\0c\0", 4};
  int64_t trieSizeDelta = 0;  // added to the true size in the header

  CharsMap() {
    units[0] = Transition(0, 256, false);
    // Unit 353 (256 ^ 0x61) holds offset 353 ^ 352 = 1, so the step leads to 353 ^ 1 = 352.
    units[256 ^ 0x61] = Transition(0x61, (256 ^ 0x61) ^ 352, true);
    units[352] = Leaf(0);
    // Unit 258 (352 ^ 0x62) holds offset 258 ^ 384 = 130, leading to 258 ^ 130 = 384.
    units[352 ^ 0x62] = Transition(0x62, (352 ^ 0x62) ^ 384, true);
    // Offset 2 selects "c", so "ab" maps to "c".
    units[384] = Leaf(2);
  }

  std::string Blob() const {
    // The header gives the trie size in bytes: 512 units * 4 = 2048, plus the delta.
    const auto trieSize = static_cast<uint32_t>(units.size() * 4 + trieSizeDelta);
    std::string blob(reinterpret_cast<const char*>(&trieSize), 4);
    blob.append(reinterpret_cast<const char*>(units.data()), units.size() * 4);
    return blob + replacements;
  }
};

// A chain of states from the root, each reached by 'x' with a leaf: the
// input "xxx..." matches `count` rules at once.
CharsMap ChainOfMatches(int count) {
  CharsMap m;
  // Room for count + 3 blocks: the root block, the start state at 256, and one block per step,
  // each at 256 * (k + 2). For 32 steps that is 8960 units.
  m.units.assign(256 * (count + 3), kNoLabel);
  m.units[0] = Transition(0, 256, false);
  uint32_t state = 256;
  for (int k = 0; k < count; ++k) {
    const auto next = static_cast<uint32_t>(256 * (k + 2));
    // Each transition unit lies in its state's block, at state ^ 'x', and leads to the next block.
    m.units[state ^ 'x'] = Transition('x', (state ^ 'x') ^ next, true);
    m.units[next] = Leaf(0);
    state = next;
  }
  return m;
}

TEST(CharsMapCheck, AcceptsAWellFormedMapAndNoMap) {
  // Thirty-two simultaneous matches are accepted; TooManyMatches below shows that 33 are refused.
  EXPECT_EQ(FindCharsMapFault(ChainOfMatches(32).Blob()), std::nullopt);
  EXPECT_EQ(FindCharsMapFault(CharsMap().Blob()), std::nullopt);
  // An empty blob means the model has no map, which is not a fault.
  EXPECT_EQ(FindCharsMapFault(""), std::nullopt);
}

struct MapCase {
  const char* name;
  std::function<void(CharsMap&)> spoil;
  const char* fault;  // expected in the message
};

class CharsMapFaults : public testing::TestWithParam<MapCase> {};

TEST_P(CharsMapFaults, NamesTheFault) {
  CharsMap map;
  GetParam().spoil(map);
  const std::optional<std::string> fault = FindCharsMapFault(map.Blob());
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->find(GetParam().fault), std::string::npos) << *fault;
}

// Worked numbers for the cases: the root offset 1024 points past 512 units. Cutting the units to
// 384 puts state 384 outside. A leaf offset of 4096 from unit 353 lands at 353 ^ 4096 = 4449.
// Leaf(4) points just past the four replacement bytes. Dropping the last zero leaves "c" at byte 2
// unterminated. Deltas of 8 and 5 claim 2056 and 2053 bytes against 2052 after the header.
INSTANTIATE_TEST_SUITE_P(
    OneFaultEach, CharsMapFaults,
    testing::Values(
        MapCase{"RootLeadsOutside", [](CharsMap& m) { m.units[0] = Transition(0, 1024, false); },
                "outside the trie's 512 units"},
        MapCase{"StepLeadsOutside",
                [](CharsMap& m) { m.units[256 ^ 0x61] = Transition(0x61, 4096, false); },
                "outside the trie's 512 units"},
        MapCase{"TrieCut", [](CharsMap& m) { m.units.resize(384); }, "outside the trie's 384 units"},
        MapCase{"LeafOutside",
                [](CharsMap& m) { m.units[256 ^ 0x61] = Transition(0x61, 4096, true); },
                "a leaf lies at unit 4449, outside"},
        MapCase{"ReplacementOutside", [](CharsMap& m) { m.units[352] = Leaf(4); },
                "starts at byte 4, outside the 4 bytes"},
        MapCase{"ReplacementFarOutside", [](CharsMap& m) { m.units[384] = Leaf(0x7FFFFFFF); },
                "starts at byte 2147483647"},
        MapCase{"ReplacementUnterminated", [](CharsMap& m) { m.replacements = std::string("b\0c", 3); },
                "replacement at byte 2 is not terminated"},
        MapCase{"Loop",
                [](CharsMap& m) { m.units[352 ^ 0x62] = Transition(0x62, (352 ^ 0x62) ^ 256, false); },
                "loops back to unit 256"},
        MapCase{"SelfLoop",
                [](CharsMap& m) { m.units[352 ^ 0x63] = Transition(0x63, (352 ^ 0x63) ^ 352, false); },
                "loops back to unit 352"},
        MapCase{"TooManyMatches", [](CharsMap& m) { m = ChainOfMatches(33); },
                "more than 32 rules match one input"},
        MapCase{"TrieLongerThanMap", [](CharsMap& m) { m.trieSizeDelta = 8; }, "exceeds the"},
        // SentencePiece refuses a trie as long as the whole map, not one that
        // ends inside the map's last four bytes and so runs past its end.
        MapCase{"TrieRunsPastTheEnd", [](CharsMap& m) { m.trieSizeDelta = 5; }, "exceeds the"},
        MapCase{"NoUnits", [](CharsMap& m) { m.units.clear(); }, "no units"}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST(CharsMapCheck, ShortHeader) {
  // Three bytes, one fewer than the four-byte size header.
  const std::optional<std::string> fault = FindCharsMapFault(std::string("\x10\0\0", 3));
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->find("too few for its header"), std::string::npos) << *fault;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only the directory's own entries with the .model extension are listed; subdirectories are not
// searched.
std::vector<fs::path> TrainedModels() {
  std::vector<fs::path> models;
  for (const auto& entry : fs::directory_iterator(gModels)) {
    if (entry.path().extension() == ".model") models.push_back(entry.path());
  }
  return models;
}

TEST(ModelCheck, AcceptsEveryTrainedModel) {
  const std::vector<fs::path> models = TrainedModels();
  // An empty directory fails here instead of letting the loop pass with nothing checked.
  ASSERT_FALSE(models.empty()) << "no models in " << gModels;
  for (const fs::path& file : models) {
    SCOPED_TRACE(file.string());
    sentencepiece::ModelProto model;
    const std::string bytes = ReadFile(file);
    ASSERT_TRUE(model.ParseFromString(bytes));
    EXPECT_EQ(FindModelFault(model), std::nullopt);
    sentencepiece::SentencePieceProcessor processor;
    EXPECT_TRUE(LoadCheckedModel(processor, bytes).ok());
    std::vector<int> ids;
    EXPECT_TRUE(processor.Encode("The choir sings.", &ids).ok());
    EXPECT_FALSE(ids.empty());
  }
}

// The trained model with a character map, its map replaced.
sentencepiece::ModelProto WithNormalizerMap(const std::string& blob) {
  sentencepiece::ModelProto model;
  // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
  // return void.
  EXPECT_TRUE(model.ParseFromString(ReadFile(gModels / "unigram-rules.model")));
  EXPECT_FALSE(model.normalizer_spec().precompiled_charsmap().empty());
  model.mutable_normalizer_spec()->set_precompiled_charsmap(blob);
  return model;
}

TEST(ModelCheck, NamesTheMapAtFault) {
  CharsMap broken;
  // Leaf(100) points far past the four replacement bytes.
  broken.units[352] = Leaf(100);
  sentencepiece::ModelProto model = WithNormalizerMap(broken.Blob());
  // The unbroken map passes, so any fault found below comes from the broken blob alone.
  EXPECT_EQ(FindModelFault(WithNormalizerMap(CharsMap().Blob())), std::nullopt);

  std::optional<std::string> fault = FindModelFault(model);
  ASSERT_TRUE(fault.has_value());
  // rfind with position 0 returning 0 is a starts-with test: the message must name the spec at
  // fault.
  EXPECT_EQ(fault->rfind("normalizer_spec.precompiled_charsmap: ", 0), 0U) << *fault;

  model = WithNormalizerMap(CharsMap().Blob());
  // The normalizer map is sound and only the denormalizer's map is broken, so the prefix must
  // switch accordingly.
  model.mutable_denormalizer_spec()->set_precompiled_charsmap(broken.Blob());
  fault = FindModelFault(model);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->rfind("denormalizer_spec.precompiled_charsmap: ", 0), 0U) << *fault;
}

TEST(ModelCheck, RefusesAPieceWithAZeroByte) {
  for (const char* name : {"unigram-nfkc.model", "bpe-bytes.model", "word.model", "char.model"}) {
    SCOPED_TRACE(name);
    sentencepiece::ModelProto model;
    ASSERT_TRUE(model.ParseFromString(ReadFile(gModels / name)));
    ASSERT_GT(model.pieces_size(), 10);
    // Tests a leading zero byte first, then one between other bytes.
    model.mutable_pieces(7)->set_piece(std::string("\0", 1) + model.pieces(7).piece());
    EXPECT_EQ(FindModelFault(model), "pieces[7] contains a zero byte");
    model.mutable_pieces(7)->set_piece(std::string("x\0y", 3));
    EXPECT_EQ(FindModelFault(model), "pieces[7] contains a zero byte");
    // SentencePiece would throw from its trie builder half-way through loading.
    sentencepiece::SentencePieceProcessor processor;
    // LoadCheckedModel must turn the fault into a failed status.
    EXPECT_FALSE(LoadCheckedModel(processor, model.SerializeAsString()).ok());
  }
}

// Scores steer the choice of pieces and nothing else: a model whose scores are
// not numbers or infinite is accepted, and encodes into ids of its vocabulary.
TEST(ModelCheck, AnyScoreIsHarmless) {
  const float kScores[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()};
  for (const char* name : {"unigram-nfkc.model", "bpe-bytes.model"}) {
    for (float score : kScores) {
      SCOPED_TRACE(std::string(name) + " with score " + std::to_string(score));
      sentencepiece::ModelProto model;
      ASSERT_TRUE(model.ParseFromString(ReadFile(gModels / name)));
      // Only every other piece, starting from piece 0, gets the odd score; the rest keep their
      // trained scores.
      for (int i = 0; i < model.pieces_size(); i += 2) model.mutable_pieces(i)->set_score(score);
      EXPECT_EQ(FindModelFault(model), std::nullopt);
      sentencepiece::SentencePieceProcessor processor;
      ASSERT_TRUE(LoadCheckedModel(processor, model.SerializeAsString()).ok());
      std::vector<int> ids;
      std::string text;
      ASSERT_TRUE(processor.Encode("The choir sings \xF0\x9F\x8E\xB5 tonight.", &ids).ok());
      // However the scores steer the search, every id must fall inside the vocabulary.
      for (int id : ids) EXPECT_TRUE(id >= 0 && id < model.pieces_size()) << id;
      EXPECT_TRUE(processor.Decode(ids, &text).ok());
    }
  }
}

TEST(ModelCheck, RefusedModelLeavesTheProcessorAsItWas) {
  sentencepiece::SentencePieceProcessor processor;
  ASSERT_TRUE(LoadCheckedModel(processor, ReadFile(gModels / "unigram-rules.model")).ok());
  std::vector<int> before;
  // The input has a fullwidth letter and a ligature, so the ids depend on the character map in
  // force.
  ASSERT_TRUE(processor.Encode("Ａb ﬁne", &before).ok());

  CharsMap broken;
  // An offset of 1 << 20 leads far beyond the 512 units.
  broken.units[0] = Transition(0, 1 << 20, false);
  const std::string bad = WithNormalizerMap(broken.Blob()).SerializeAsString();
  const sentencepiece::util::Status status = LoadCheckedModel(processor, bad);
  // A map fault is reported as kInternal, with "invalid model: " ahead of the spec's name.
  EXPECT_EQ(status.code(), sentencepiece::util::StatusCode::kInternal);
  EXPECT_EQ(status.ToString().rfind("Internal: invalid model: normalizer_spec.precompiled_charsmap: ", 0), 0U)
      << status.ToString();

  // Bytes that do not even parse must also leave the processor untouched.
  EXPECT_FALSE(LoadCheckedModel(processor, "not a model").ok());
  std::vector<int> after;
  ASSERT_TRUE(processor.Encode("Ａb ﬁne", &after).ok());
  // Identical ids show that the first model stayed in force through both refusals.
  EXPECT_EQ(before, after);
}

// A processor reused for a second model: nothing of the first may stay. The
// first model's denormalizer writes ß as "ss"; the second has none.
TEST(ModelCheck, ASecondModelReplacesTheFirstWhole) {
  // The literal is split because "\x9Fe" would otherwise read the 'e' as another hex digit of the
  // escape.
  const std::string sharpS = "Stra\xC3\x9F" "e";  // "Straße"
  sentencepiece::SentencePieceProcessor processor;
  ASSERT_TRUE(LoadCheckedModel(processor, ReadFile(gModels / "unigram-rules.model")).ok());
  std::vector<int> ids;
  std::string text;
  ASSERT_TRUE(processor.Encode(sharpS, &ids).ok());
  ASSERT_TRUE(processor.Decode(ids, &text).ok());
  EXPECT_EQ(text, "Strasse") << "the first model's denormalizer is at work";

  ASSERT_TRUE(LoadCheckedModel(processor, ReadFile(gModels / "bpe-bytes.model")).ok());
  ASSERT_TRUE(processor.Encode(sharpS, &ids).ok());
  ASSERT_TRUE(processor.Decode(ids, &text).ok());
  // Without the first model's denormalizer, ß comes back unchanged.
  EXPECT_EQ(text, sharpS);
}

struct FileCase {
  const char* name;
  std::string path;
  const char* message;  // the status text starts with it
};

class ModelFiles : public testing::TestWithParam<FileCase> {};

TEST_P(ModelFiles, AreRefusedWithAStatus) {
  std::string bytes;
  const sentencepiece::util::Status status = ReadModelFile(GetParam().path, bytes);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.ToString().rfind(GetParam().message, 0), 0U) << status.ToString();
  // On any refusal, the output bytes must stay empty.
  EXPECT_TRUE(bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    NotModels, ModelFiles,
    testing::Values(
        FileCase{"Empty", "", "Not found: model file path should not be empty."},
        FileCase{"Missing", "/nonexistent/x.model",
                 "Not found: \"/nonexistent/x.model\": No such file or directory Error #2"},
        FileCase{"Directory", "/tmp", "Invalid argument: \"/tmp\": a directory, not a model file"},
        FileCase{"CharacterDevice", "/dev/zero", "Invalid argument: \"/dev/zero\": a character device"},
        FileCase{"ProcessMemory", "/proc/self/mem", "Data loss: \"/proc/self/mem\": Input/output error"},
        FileCase{"ZeroInPath", std::string("/tmp\0/x", 7), "Invalid argument: model file path contains a zero"}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(ModelFile, ReadsAPipeNever) {
  // The pid in the name keeps concurrent runs from sharing one FIFO.
  const fs::path fifo = fs::temp_directory_path() / ("lexbridge-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so this
  // returns only if the pipe is refused without such an open.
  const sentencepiece::util::Status status = ReadModelFile(fifo.string(), bytes);
  // Removed before the check, so the FIFO is gone whether or not the expectation holds.
  fs::remove(fifo);
  EXPECT_NE(status.ToString().find("a pipe, not a model file"), std::string::npos) << status.ToString();
}

TEST(ModelFile, ReadsAModelWhole) {
  for (const fs::path& file : TrainedModels()) {
    std::string bytes;
    ASSERT_TRUE(ReadModelFile(file.string(), bytes).ok()) << file;
    // Compared with a plain stream read of the same file, so no byte may be lost or added.
    EXPECT_EQ(bytes, ReadFile(file));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // InitGoogleTest strips gtest's own flags from argv, leaving the program name and the models
  // directory.
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [gtest options] <directory of trained models>\n", argv[0]);
    return 2;
  }
  gModels = argv[1];
  return RUN_ALL_TESTS();
}
