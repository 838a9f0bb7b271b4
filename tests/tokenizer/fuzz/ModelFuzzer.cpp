// libFuzzer target: a model loaded from bytes the way the bridge loads it,
// then text encoded and decoded with it, the way the bridge does.
//
// Input: two bytes (little-endian) giving the length of the text, the text,
// then the serialized model.
#include "ModelCheck.h"

#include <sentencepiece_processor.h>

#include <cstddef>
#include <cstdint>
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
  return 0;
}
