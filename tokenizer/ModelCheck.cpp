#include "ModelCheck.h"

#include <sentencepiece_model.pb.h>
#include <sentencepiece_processor.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace pemrix::tokenizer {

namespace {

using sentencepiece::util::Status;
using sentencepiece::util::StatusCode;

// SentencePiece's normalizer keeps the matches of one prefix in a fixed array
// of this many entries and reads back as many as the trie reports.
constexpr uint32_t kMaxMatchesPerPrefix = 32;

// A character map is <trie size: 4 bytes, little-endian><trie><replacements>.
// The trie is a darts-clone double array of 32-bit units; each replacement is
// a zero-terminated string that a leaf of the trie points at by offset.
constexpr size_t kUnitSize = 4;

// The bits of one darts-clone unit.
bool HasLeaf(uint32_t unit) { return ((unit >> 8) & 1) == 1; }
uint32_t LeafValue(uint32_t unit) { return unit & ((1U << 31) - 1); }
uint32_t Label(uint32_t unit) { return unit & ((1U << 31) | 0xFF); }
uint32_t Offset(uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

std::string Describe(const char* what, uint64_t value) { return what + std::to_string(value); }

// The trie as SentencePiece walks it: from the state after the root, every
// input byte c moves from state s to unit s ^ c, which matches when its label
// is c; its offset then gives the next state, and when it has a leaf the unit
// at that next state holds the offset of a replacement. Any byte may come
// next, so each state reached must have its whole block of 256 units inside
// the trie. Checked here for every state reachable by some input, with the
// number of leaves met along any one input bounded and no input able to loop.
class TrieCheck {
 public:
  TrieCheck(std::string_view trie, std::string_view replacements)
      : trie_(trie),
        replacements_(replacements),
        units_(trie.size() / kUnitSize),
        terminated_(replacements.rfind('\0')) {}

  std::optional<std::string> Run() {
    if (units_ == 0) return "the trie has no units";
    const uint64_t start = Offset(Unit(0));
    if (auto fault = CheckBlock(start)) return fault;
    return Walk(start);
  }

 private:
  enum class Mark : uint8_t { kUnseen, kOpen, kDone };

  uint32_t Unit(uint64_t index) const {
    uint32_t unit;
    std::memcpy(&unit, trie_.data() + index * kUnitSize, sizeof unit);
    return unit;  // stored little-endian, as on every platform the bridge is built for
  }

  std::optional<std::string> CheckBlock(uint64_t state) const {
    if ((state | 0xFF) < units_) return std::nullopt;
    return "a transition leads to unit " + std::to_string(state | 0xFF) + ", outside the trie's " +
           std::to_string(units_) + " units";
  }

  std::optional<std::string> CheckReplacement(uint64_t leaf) const {
    if (leaf >= units_) {
      return "a leaf lies at unit " + std::to_string(leaf) + ", outside the trie's " +
             std::to_string(units_) + " units";
    }
    const uint32_t at = LeafValue(Unit(leaf));
    if (at >= replacements_.size()) {
      return "a replacement starts at byte " + std::to_string(at) + ", outside the " +
             std::to_string(replacements_.size()) + " bytes of replacements";
    }
    if (terminated_ == std::string_view::npos || at > terminated_) {
      return Describe("the replacement at byte ", at) + " is not terminated inside the map";
    }
    return std::nullopt;
  }

  // The transitions out of one state: (byte, next state, whether it has a leaf).
  struct Step {
    uint64_t next;
    bool leaf;
  };

  std::optional<std::string> Steps(uint64_t state, std::vector<Step>& steps) const {
    steps.clear();
    for (uint32_t c = 0; c < 256; ++c) {
      const uint64_t child = state ^ c;
      const uint32_t unit = Unit(child);
      if (Label(unit) != c) continue;
      const uint64_t next = child ^ Offset(unit);
      const bool leaf = HasLeaf(unit);
      if (leaf) {
        if (auto fault = CheckReplacement(next)) return fault;
      }
      if (auto fault = CheckBlock(next)) return fault;
      steps.push_back({next, leaf});
    }
    return std::nullopt;
  }

  // Depth-first over the states, without recursion (a hostile trie can chain
  // as many states as it has units). A state's value is the most leaves any
  // input meets from it on.
  std::optional<std::string> Walk(uint64_t start) {
    std::vector<Mark> mark(units_, Mark::kUnseen);
    std::vector<uint32_t> mostLeaves(units_, 0);
    struct Frame {
      uint64_t state;
      std::vector<Step> steps;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](uint64_t state) -> std::optional<std::string> {
      mark[state] = Mark::kOpen;
      stack.push_back({state, {}});
      return Steps(state, stack.back().steps);
    };
    if (auto fault = open(start)) return fault;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.steps.size()) {
        uint32_t most = 0;
        for (const Step& step : frame.steps) {
          most = std::max<uint32_t>(most, mostLeaves[step.next] + (step.leaf ? 1 : 0));
        }
        if (most > kMaxMatchesPerPrefix) {
          return "more than " + std::to_string(kMaxMatchesPerPrefix) + " rules match one input";
        }
        mostLeaves[frame.state] = most;
        mark[frame.state] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      const uint64_t next = frame.steps[frame.next++].next;
      if (mark[next] == Mark::kOpen) return Describe("the trie loops back to unit ", next);
      if (mark[next] == Mark::kUnseen) {
        if (auto fault = open(next)) return fault;
      }
    }
    return std::nullopt;
  }

  std::string_view trie_;
  std::string_view replacements_;
  uint64_t units_;
  // The last zero byte of the replacements: a replacement starting at or
  // before it ends inside the map.
  size_t terminated_;
};

// SentencePiece parses at most this many bytes (its parser takes an int).
constexpr size_t kMaxModelBytes = static_cast<size_t>(std::numeric_limits<int>::max());

// A file problem in the words SentencePiece uses for one: the quoted path,
// the system's text and the error number.
Status FileStatus(StatusCode code, std::string_view path, const std::string& reason) {
  return Status(code, "\"" + std::string(path) + "\": " + reason);
}

Status FileStatus(StatusCode code, std::string_view path, const std::error_code& error) {
  return FileStatus(code, path, error.message() + " Error #" + std::to_string(error.value()));
}

const char* KindOf(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::directory: return "a directory";
    case std::filesystem::file_type::character: return "a character device";
    case std::filesystem::file_type::block: return "a block device";
    case std::filesystem::file_type::fifo: return "a pipe";
    case std::filesystem::file_type::socket: return "a socket";
    default: return "not a regular file";
  }
}

std::optional<std::string> Prefixed(std::string_view where, std::optional<std::string> fault) {
  if (!fault) return std::nullopt;
  return std::string(where) + ": " + *fault;
}

}  // namespace

std::optional<std::string> FindCharsMapFault(std::string_view blob) {
  if (blob.empty()) return std::nullopt;
  uint32_t trieSize = 0;
  if (blob.size() <= sizeof trieSize) {
    return Describe("the map has only ", blob.size()) + " bytes, too few for its header";
  }
  std::memcpy(&trieSize, blob.data(), sizeof trieSize);
  blob.remove_prefix(sizeof trieSize);
  if (trieSize > blob.size()) {
    return "the trie's size " + std::to_string(trieSize) + " exceeds the " +
           std::to_string(blob.size()) + " bytes after the header";
  }
  return TrieCheck(blob.substr(0, trieSize), blob.substr(trieSize)).Run();
}

std::optional<std::string> FindModelFault(const sentencepiece::ModelProto& model) {
  // SentencePiece builds its tries of pieces with the pieces as C strings: one
  // with a zero byte is cut there, and the trie builder then throws half-way
  // through loading, leaving the processor's model pointing at freed memory.
  for (int i = 0; i < model.pieces_size(); ++i) {
    if (model.pieces(i).piece().find('\0') != std::string::npos) {
      return "pieces[" + std::to_string(i) + "] contains a zero byte";
    }
  }
  if (auto fault = Prefixed("normalizer_spec.precompiled_charsmap",
                            FindCharsMapFault(model.normalizer_spec().precompiled_charsmap()))) {
    return fault;
  }
  if (auto fault = Prefixed("denormalizer_spec.precompiled_charsmap",
                            FindCharsMapFault(model.denormalizer_spec().precompiled_charsmap()))) {
    return fault;
  }
  return std::nullopt;
}

Status LoadCheckedModel(sentencepiece::SentencePieceProcessor& processor, std::string_view serialized) {
  if (serialized.size() > kMaxModelBytes) {
    return Status(StatusCode::kInternal, Describe("the model's ", serialized.size()) +
                                             " bytes are more than SentencePiece can parse");
  }
  auto model = std::make_unique<sentencepiece::ModelProto>();
  if (!model->ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return Status(StatusCode::kInternal, "model bytes do not parse as a SentencePiece model");
  }
  if (std::optional<std::string> fault = FindModelFault(*model)) {
    return Status(StatusCode::kInternal, "invalid model: " + *fault);
  }
  return processor.Load(std::move(model));
}

Status ReadModelFile(std::string_view path, std::string& bytes) {
  namespace fs = std::filesystem;
  bytes.clear();
  if (path.empty()) return Status(StatusCode::kNotFound, "model file path should not be empty.");
  if (path.find('\0') != std::string_view::npos) {
    return Status(StatusCode::kInvalidArgument, "model file path contains a zero character");
  }
  const fs::path file(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));

  // Asked first, so that a pipe is never opened (which would wait for a writer)
  // and a device never read (which could go on for ever).
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (error) return FileStatus(StatusCode::kNotFound, path, error);
  if (!fs::is_regular_file(status)) {
    return FileStatus(StatusCode::kInvalidArgument, path,
                      std::string(KindOf(status.type())) + ", not a model file");
  }

  std::ifstream in(file, std::ios::binary);
  if (!in) return FileStatus(StatusCode::kNotFound, path, std::error_code(errno, std::generic_category()));
  // The size is a hint only: files of /proc report 0 and have content.
  const uintmax_t size = fs::file_size(file, error);
  if (!error && size > kMaxModelBytes) {
    return FileStatus(StatusCode::kInvalidArgument, path,
                      Describe("the file's ", size) + " bytes are more than SentencePiece can parse");
  }
  if (!error) bytes.reserve(static_cast<size_t>(size));

  constexpr size_t kChunk = 1 << 16;
  char chunk[kChunk];
  while (in) {
    errno = 0;
    in.read(chunk, kChunk);
    const auto got = static_cast<size_t>(in.gcount());
    if (in.bad()) {
      const int cause = errno;
      bytes.clear();
      return FileStatus(StatusCode::kDataLoss, path,
                        cause != 0 ? std::error_code(cause, std::generic_category()).message() + " Error #" +
                                         std::to_string(cause)
                                   : std::string("the file cannot be read"));
    }
    if (bytes.size() + got > kMaxModelBytes) {
      bytes.clear();
      return FileStatus(StatusCode::kInvalidArgument, path,
                        "the file holds more bytes than SentencePiece can parse");
    }
    bytes.append(chunk, got);
  }
  return Status();
}

Status LoadCheckedModelFile(sentencepiece::SentencePieceProcessor& processor, std::string_view path) {
  std::string bytes;
  Status read = ReadModelFile(path, bytes);
  if (!read.ok()) return read;
  return LoadCheckedModel(processor, bytes);
}

}  // namespace pemrix::tokenizer
