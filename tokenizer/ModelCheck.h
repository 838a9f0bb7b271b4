// Checks of a SentencePiece model before a processor takes it.
//
// SentencePiece takes parts of a model on trust: it walks the normalizer's
// character map and indexes its piece table with whatever offsets and ids the
// model holds. A model with one changed byte can therefore make it read
// outside its own memory during encode or decode. The bridge parses every
// model itself, looks for those faults here, and hands SentencePiece only a
// model that passed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sentencepiece {
class ModelProto;
class SentencePieceProcessor;
namespace util {
class Status;
}
}  // namespace sentencepiece

namespace pemrix::tokenizer {

// What is wrong with the model, in words naming the part, or nullopt when
// SentencePiece may take it. Pure: reads the model and nothing else.
std::optional<std::string> FindModelFault(const sentencepiece::ModelProto& model);

// What is wrong with one precompiled character map (a normalizer's or a
// denormalizer's `precompiled_charsmap`), or nullopt. An empty map is none.
std::optional<std::string> FindCharsMapFault(std::string_view blob);

// Parses serialized model bytes, checks them and, when they pass, loads them
// into the processor. A model that does not parse or fails a check leaves the
// processor as it was and gives an Internal status naming the fault.
sentencepiece::util::Status LoadCheckedModel(sentencepiece::SentencePieceProcessor& processor,
                                             std::string_view serialized);

// Reads a whole model file (path in UTF-8) into bytes. Only a regular file is
// read: a directory, a device or a pipe is refused before it is opened, and a
// read that fails (a file of /proc, say) gives a status, as does a file larger
// than SentencePiece can parse. A missing file gives SentencePiece's own
// "Not found" text.
sentencepiece::util::Status ReadModelFile(std::string_view path, std::string& bytes);

// ReadModelFile, then LoadCheckedModel.
sentencepiece::util::Status LoadCheckedModelFile(sentencepiece::SentencePieceProcessor& processor,
                                                 std::string_view path);

}  // namespace pemrix::tokenizer
