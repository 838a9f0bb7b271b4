// libFuzzer target: a model loaded from bytes the way the bridge loads it,
// then text encoded and decoded with it, the way the bridge does; then a plain
// model loaded into the same processor over it and used in turn, as a caller
// that reuses a processor would.
//
// Input: two bytes (little-endian) giving the length of the text, the text,
// then the serialized model.
#include "ModelCheck.h"

#include <sentencepiece_model.pb.h>
#include <sentencepiece_processor.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Exercise(const sentencepiece::SentencePieceProcessor& processor, std::string_view text) {
  std::vector<int> ids;
  std::vector<std::string> pieces;
  std::string decoded;
  if (processor.Encode(text, &ids).ok()) processor.Decode(ids, &decoded).IgnoreError();
  if (processor.Encode(text, &pieces).ok()) {
    processor.Decode(pieces, &decoded).IgnoreError();
    for (const std::string& piece : pieces) processor.PieceToId(piece);
  }
  const int size = processor.GetPieceSize();
  std::vector<int> every(static_cast<size_t>(size));
  for (int id = 0; id < size; ++id) {
    every[static_cast<size_t>(id)] = id;
    processor.IdToPiece(id);
  }
  processor.Decode(every, &decoded).IgnoreError();
}

// A unigram model of a few letters with no character maps at all: whatever the
// model under test left behind in the processor must go when this one comes.
std::string PlainModel() {
  sentencepiece::ModelProto model;
  auto add = [&](const char* piece, sentencepiece::ModelProto::SentencePiece::Type type) {
    auto* entry = model.add_pieces();
    entry->set_piece(piece);
    entry->set_score(-static_cast<float>(model.pieces_size()));
    entry->set_type(type);
  };
  add("<unk>", sentencepiece::ModelProto::SentencePiece::UNKNOWN);
  add("<s>", sentencepiece::ModelProto::SentencePiece::CONTROL);
  add("</s>", sentencepiece::ModelProto::SentencePiece::CONTROL);
  for (const char* piece : {"\xe2\x96\x81", "a", "b", "c", "e", "h", "o", "r", "T", "\xe2\x96\x81The"}) {
    add(piece, sentencepiece::ModelProto::SentencePiece::NORMAL);
  }
  return model.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  const size_t textSize = std::min<size_t>(data[0] | (size_t{data[1]} << 8), size - 2);
  const auto* bytes = reinterpret_cast<const char*>(data);
  const std::string_view text(bytes + 2, textSize);
  const std::string_view model(bytes + 2 + textSize, size - 2 - textSize);

  sentencepiece::SentencePieceProcessor processor;
  if (!pemrix::tokenizer::LoadCheckedModel(processor, model).ok()) return 0;
  Exercise(processor, text);

  static const std::string plain = PlainModel();
  if (!pemrix::tokenizer::LoadCheckedModel(processor, plain).ok()) __builtin_trap();
  Exercise(processor, text);
  return 0;
}
