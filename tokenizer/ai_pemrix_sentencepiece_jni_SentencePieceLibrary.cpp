// Native methods of ai.pemrix.sentencepiece.jni.SentencePieceLibrary over a
// statically linked SentencePiece.
//
// A processor crosses into Java as the address of a SentencePieceProcessor
// that the Java side owns. Every failure raises exactly one
// ai.pemrix.engine.EngineException and the native method returns at once; no
// C++ exception leaves a native method (see Guarded). Models are read and
// checked here before SentencePiece takes them (ModelCheck.h).
//
// Text crosses without calls into Java on the common paths: a string's
// characters are read with GetStringRegion and converted to UTF-8 here (the
// bytes its getBytes("UTF-8") would give, Utf8.h), and text that is
// well-formed UTF-8 is handed to NewStringUTF; only text the VM's own UTF-8
// decoder must read (malformed, or with zero bytes) goes through
// new String(byte[], "UTF-8"). The library keeps the VM's String class with
// that constructor, looked up on first use (StringIds), and a few of
// SentencePiece's results to fill again (ResultPool.h).

#include <jni.h>

#include <sentencepiece_processor.h>

#include "ModelCheck.h"
#include "ResultPool.h"
#include "Utf8.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrix::utils::jni {

namespace {

using pemrix::tokenizer::kMaxUtf8BytesPerUnit;

constexpr const char* kEngineException = "ai/pemrix/engine/EngineException";
constexpr const char* kCharset = "UTF-8";

static_assert(sizeof(jchar) == sizeof(uint16_t) && sizeof(jint) == sizeof(int));

// True when a Java exception is pending; every JNI call that can throw is
// followed by this check so no further JNI call runs with one pending.
bool Raised(JNIEnv* env) { return env->ExceptionCheck() == JNI_TRUE; }

// java.lang.String, its constructor String(byte[], String) and the charset
// name "UTF-8", looked up by the first call that needs them and kept for the
// life of the process (which runs one VM: HotSpot creates no second one);
// every VM thread may read them. They belong to the VM's
// boot loader, which never unloads, so keeping them holds no application class
// loader (nor this library) alive. EngineException is not kept: it is the
// application's class and is looked up by name when an exception is raised.
struct StringIds {
  jclass stringClass;  // global reference
  jmethodID fromBytes;
  jstring utf8Name;  // global reference
};

std::atomic<const StringIds*> publishedStringIds{nullptr};

// nullptr with a Java exception pending when a lookup failed (the next call
// tries again). Threads racing on the first call each look up; one set is
// published and the others are let go. Throws std::bad_alloc when the VM has
// no room for a global reference.
const StringIds* GetStringIds(JNIEnv* env) {
  if (const StringIds* ids = publishedStringIds.load(std::memory_order_acquire)) return ids;
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return nullptr;
  jmethodID fromBytes = env->GetMethodID(stringClass, "<init>", "([BLjava/lang/String;)V");
  jstring utf8Name = fromBytes != nullptr ? env->NewStringUTF(kCharset) : nullptr;
  StringIds made{nullptr, fromBytes, nullptr};
  if (utf8Name != nullptr) {
    made.stringClass = static_cast<jclass>(env->NewGlobalRef(stringClass));
    made.utf8Name = static_cast<jstring>(env->NewGlobalRef(utf8Name));
    env->DeleteLocalRef(utf8Name);
  }
  env->DeleteLocalRef(stringClass);
  const auto letGo = [&] {
    if (made.stringClass != nullptr) env->DeleteGlobalRef(made.stringClass);
    if (made.utf8Name != nullptr) env->DeleteGlobalRef(made.utf8Name);
  };
  if (utf8Name == nullptr) return nullptr;  // the lookup's exception is pending
  if (made.stringClass == nullptr || made.utf8Name == nullptr) {
    letGo();
    throw std::bad_alloc();
  }
  auto* ids = new (std::nothrow) StringIds(made);
  if (ids == nullptr) {
    letGo();
    throw std::bad_alloc();
  }
  const StringIds* published = nullptr;
  if (!publishedStringIds.compare_exchange_strong(published, ids, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
    letGo();
    delete ids;
    return published;
  }
  return ids;
}

}  // namespace

// The array's bytes, zero bytes included. nullopt means a Java exception is
// pending. May throw std::bad_alloc, which the native method's guard reports.
std::optional<std::string> GetBytesFromJByteArray(JNIEnv* env, jbyteArray array) {
  const jsize length = env->GetArrayLength(array);
  std::string bytes(static_cast<size_t>(length), '\0');
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
  if (Raised(env)) return std::nullopt;
  return bytes;
}

// Raises EngineException with the given message. When the class itself cannot
// be found, FindClass has already raised NoClassDefFoundError, which stays as
// the one pending exception.
void ThrowEngineException(JNIEnv* env, const std::string& message) {
  jclass cls = env->FindClass(kEngineException);
  if (cls == nullptr) return;
  env->ThrowNew(cls, message.c_str());
  env->DeleteLocalRef(cls);
}

// A Java string's text in UTF-8, byte for byte what its getBytes("UTF-8")
// gives (supplementary characters as four bytes, U+0000 as a zero byte, a
// lone surrogate as '?'), read straight from its characters: no call into
// Java and no byte[] in the VM. A short text stays inside the object, on the
// caller's stack; a longer one is converted in chunks into one heap string of
// exactly its length, so a long text costs its UTF-8 length once.
class Utf8Text {
 public:
  Utf8Text() = default;
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;

  // A null jstring is the empty text. False: a Java exception is pending.
  // May throw std::bad_alloc, which the native method's guard reports.
  bool Read(JNIEnv* env, jstring text) {
    onHeap_ = false;
    inlineLength_ = 0;
    heap_.clear();
    if (text == nullptr) return true;
    const jsize length = env->GetStringLength(text);
    if (length <= kInlineUnits) {
      jchar units[kInlineUnits];
      env->GetStringRegion(text, 0, length, units);
      if (Raised(env)) return false;
      inlineLength_ = static_cast<size_t>(
          pemrix::tokenizer::EncodeUtf8(reinterpret_cast<const uint16_t*>(units), static_cast<size_t>(length),
                                        inline_) -
          inline_);
      return true;
    }
    size_t total = 0;
    if (!ForEachChunk(env, text, length, [&](const uint16_t* units, size_t count) {
          total += pemrix::tokenizer::Utf8Length(units, count);
        })) {
      return false;
    }
    heap_.resize(total);
    char* out = heap_.data();
    if (!ForEachChunk(env, text, length, [&](const uint16_t* units, size_t count) {
          out = pemrix::tokenizer::EncodeUtf8(units, count, out);
        })) {
      return false;
    }
    onHeap_ = true;
    return true;
  }

  std::string_view view() const {
    return onHeap_ ? std::string_view(heap_) : std::string_view(inline_, inlineLength_);
  }

  // Frees a long text's copy once SentencePiece no longer needs it.
  void Release() {
    onHeap_ = false;
    inlineLength_ = 0;
    std::string().swap(heap_);
  }

 private:
  static constexpr jsize kInlineUnits = 2048;
  static constexpr jsize kChunkUnits = 4096;

  // Hands the string's units to `use` chunk by chunk; a chunk never ends
  // between the two halves of a surrogate pair.
  template <typename Use>
  static bool ForEachChunk(JNIEnv* env, jstring text, jsize length, Use&& use) {
    jchar units[kChunkUnits];
    for (jsize start = 0; start < length;) {
      jsize count = std::min(kChunkUnits, length - start);
      env->GetStringRegion(text, start, count, units);
      if (Raised(env)) return false;
      if (start + count < length && pemrix::tokenizer::IsHighSurrogate(units[count - 1])) --count;
      use(reinterpret_cast<const uint16_t*>(units), static_cast<size_t>(count));
      start += count;
    }
    return true;
  }

  char inline_[kInlineUnits * kMaxUtf8BytesPerUnit];
  size_t inlineLength_ = 0;
  bool onHeap_ = false;
  std::string heap_;
};

// The string's getBytes("UTF-8") as a byte string; empty for a null jstring.
// nullopt means a Java exception is pending.
std::optional<std::string> GetStringFromJString(JNIEnv* env, jstring text) {
  Utf8Text utf8;
  if (!utf8.Read(env, text)) return std::nullopt;
  return std::string(utf8.view());
}

// A null element is an empty piece.
std::optional<std::vector<std::string>> GetVecFromJStringArray(JNIEnv* env, jobjectArray array) {
  const jsize length = env->GetArrayLength(array);
  std::vector<std::string> result;
  result.reserve(static_cast<size_t>(length));
  Utf8Text piece;
  for (jsize i = 0; i < length; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    if (Raised(env)) return std::nullopt;
    const bool read = piece.Read(env, element);
    if (element != nullptr) env->DeleteLocalRef(element);
    if (!read) return std::nullopt;
    result.emplace_back(piece.view());
  }
  return result;
}

// The ids, copied once straight from the Java array over what `ids` held.
// False: a Java exception is pending.
bool GetVecFromJIntArray(JNIEnv* env, jintArray array, std::vector<int>& ids) {
  const jsize length = env->GetArrayLength(array);
  ids.resize(static_cast<size_t>(length));
  if (length > 0) {
    env->GetIntArrayRegion(array, 0, length, reinterpret_cast<jint*>(ids.data()));
    if (Raised(env)) return false;
  }
  return true;
}

// new String(bytes, "UTF-8"): the VM's own decoder, for text that NewStringUTF
// cannot take.
jstring NewStringFromBytes(JNIEnv* env, const StringIds& ids, std::string_view bytes) {
  const auto length = static_cast<jsize>(bytes.size());
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes.data()));
  if (Raised(env)) {
    env->DeleteLocalRef(array);
    return nullptr;
  }
  auto result = static_cast<jstring>(env->NewObject(ids.stringClass, ids.fromBytes, array, ids.utf8Name));
  env->DeleteLocalRef(array);
  if (Raised(env)) return nullptr;
  return result;
}

// UTF-8 bytes as a Java string equal to new String(bytes, "UTF-8"), so that
// characters outside the Basic Multilingual Plane arrive intact. The byte
// after the view must be a zero byte (as after a std::string's characters):
// well-formed text goes to NewStringUTF, which reads up to it.
jstring NewJStringFromUtf8(JNIEnv* env, std::string_view bytes) {
  switch (pemrix::tokenizer::ClassifyForVm(bytes)) {
    case pemrix::tokenizer::VmTextForm::kModifiedUtf8:
      return env->NewStringUTF(bytes.data());
    case pemrix::tokenizer::VmTextForm::kSupplementary:
      return env->NewStringUTF(pemrix::tokenizer::ToModifiedUtf8(bytes).c_str());
    case pemrix::tokenizer::VmTextForm::kNeedsUtf8Decoder:
      break;
  }
  const StringIds* ids = GetStringIds(env);
  if (ids == nullptr) return nullptr;
  return NewStringFromBytes(env, *ids, bytes);
}

using Pieces = google::protobuf::RepeatedPtrField<sentencepiece::SentencePieceText_SentencePiece>;

// The pieces' strings, in order, as a new String[].
jobjectArray GetStringArrayFromPieces(JNIEnv* env, const Pieces& pieces) {
  const StringIds* ids = GetStringIds(env);
  if (ids == nullptr) return nullptr;
  jobjectArray result = env->NewObjectArray(static_cast<jsize>(pieces.size()), ids->stringClass, nullptr);
  if (result == nullptr) return nullptr;
  for (int i = 0; i < pieces.size(); ++i) {
    jstring piece = NewJStringFromUtf8(env, pieces.Get(i).piece());
    if (piece == nullptr) {
      env->DeleteLocalRef(result);
      return nullptr;
    }
    env->SetObjectArrayElement(result, static_cast<jsize>(i), piece);
    env->DeleteLocalRef(piece);
    if (Raised(env)) {
      env->DeleteLocalRef(result);
      return nullptr;
    }
  }
  return result;
}

// The pieces' ids, in order, as a new int[], written from SentencePiece's
// result through a buffer on the stack.
jintArray GetIntArrayFromPieces(JNIEnv* env, const Pieces& pieces) {
  const jsize length = pieces.size();
  jintArray result = env->NewIntArray(length);
  if (result == nullptr) return nullptr;
  constexpr jsize kChunk = 512;
  jint chunk[kChunk];
  for (jsize start = 0; start < length; start += kChunk) {
    const jsize count = std::min(kChunk, length - start);
    for (jsize i = 0; i < count; ++i) chunk[i] = static_cast<jint>(pieces.Get(start + i).id());
    env->SetIntArrayRegion(result, start, count, chunk);
    if (Raised(env)) {
      env->DeleteLocalRef(result);
      return nullptr;
    }
  }
  return result;
}

// Text that SentencePiece produced, as a Java string of the same characters.
// Like a C string it ends at its first zero byte.
jstring GetJStringFromString(JNIEnv* env, const std::string& text) {
  return NewJStringFromUtf8(env, std::string_view(text.c_str()));
}

// Raises an exception of the given class with SentencePiece's UTF-8 text as its
// message. ThrowNew would read that text as modified UTF-8, which garbles a
// supplementary character (an emoji in a model's file name, say) and can lose
// the rest of the message after it.
void ThrowWithUtf8Message(JNIEnv* env, jclass cls, const std::string& text) {
  jmethodID constructor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
  if (constructor == nullptr) return;
  jstring message = NewJStringFromUtf8(env, text);
  if (message == nullptr) return;
  auto exception = static_cast<jthrowable>(env->NewObject(cls, constructor, message));
  env->DeleteLocalRef(message);
  if (Raised(env) || exception == nullptr) return;
  env->Throw(exception);
  env->DeleteLocalRef(exception);
}

}  // namespace pemrix::utils::jni

namespace {

namespace jni = pemrix::utils::jni;
using pemrix::tokenizer::ResultPool;
using sentencepiece::SentencePieceProcessor;

// Freed when the library is unloaded, when no native method can be running.
ResultPool results;

// No C++ exception may unwind into the VM, which would end the whole process:
// whatever a method's body throws (the standard library, SentencePiece, an
// allocation that fails) becomes EngineException with the exception's text,
// unless a Java exception is already on its way, and the method returns its
// failure value. Every native method runs its body through this one guard.
void RaiseForCppException(JNIEnv* env, const char* method, const char* what) noexcept {
  if (env->ExceptionCheck()) return;
  jclass cls = env->FindClass(jni::kEngineException);
  if (cls == nullptr) return;
  try {
    // The text may name a file, in any characters: it goes in as UTF-8.
    jni::ThrowWithUtf8Message(env, cls, std::string(method) + ": " + what);
  } catch (...) {
  }
  // No memory even for the message: the fixed text needs none.
  if (!env->ExceptionCheck()) env->ThrowNew(cls, "out of native memory");
  env->DeleteLocalRef(cls);
}

template <typename Result, typename Body>
Result Guarded(JNIEnv* env, const char* method, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    RaiseForCppException(env, method, "out of native memory");
  } catch (const std::exception& e) {
    RaiseForCppException(env, method, e.what());
  } catch (...) {
    RaiseForCppException(env, method, "unknown C++ exception");
  }
  return failure;
}

template <typename Body>
void Guarded(JNIEnv* env, const char* method, Body&& body) noexcept {
  Guarded(env, method, 0, [&] {
    body();
    return 0;
  });
}

// Raises EngineException with the status's text unless it is OK. Returns
// whether the caller may go on. The class is looked up only to raise it.
bool CheckStatus(JNIEnv* env, const sentencepiece::util::Status& status) {
  if (status.ok()) return true;
  jclass cls = env->FindClass(jni::kEngineException);
  if (cls == nullptr) return false;
  jni::ThrowWithUtf8Message(env, cls, status.ToString());
  env->DeleteLocalRef(cls);
  return false;
}

// A zero handle would be dereferenced as a null processor and take the whole
// VM down; it is the one invalid handle the bridge can recognise.
SentencePieceProcessor* ProcessorOrThrow(JNIEnv* env, jlong handle, const char* method) {
  if (handle == 0) {
    jni::ThrowEngineException(env, std::string(method) + ": processor handle is 0 (no processor)");
    return nullptr;
  }
  return reinterpret_cast<SentencePieceProcessor*>(static_cast<intptr_t>(handle));
}

bool RejectNull(JNIEnv* env, const void* array, const char* method, const char* what) {
  if (array != nullptr) return false;
  jni::ThrowEngineException(env, std::string(method) + ": " + what + " is null");
  return true;
}

// SentencePiece indexes its piece table with the id unchecked, so an id outside
// the vocabulary reads foreign memory. Only a loaded model has a vocabulary;
// without one SentencePiece answers on its own.
bool IdOutsideVocabulary(JNIEnv* env, const SentencePieceProcessor& processor, jint id) {
  if (!processor.status().ok()) return false;
  const int size = processor.GetPieceSize();
  if (id >= 0 && id < size) return false;
  jni::ThrowEngineException(env, "idToPiece: id " + std::to_string(id) +
                                     " is outside the model's vocabulary of " +
                                     std::to_string(size) + " pieces");
  return true;
}

// The text's pieces, as SentencePiece encodes them into a result of the pool;
// no result when a Java exception is pending.
ResultPool::Lease EncodeText(JNIEnv* env, jlong handle, jstring text, const char* method) {
  SentencePieceProcessor* processor = ProcessorOrThrow(env, handle, method);
  if (processor == nullptr) return nullptr;
  jni::Utf8Text input;
  if (!input.Read(env, text)) return nullptr;
  ResultPool::Lease result = results.Take();
  const sentencepiece::util::Status status = processor->Encode(input.view(), &result->text);
  input.Release();  // the text's copy is not needed while the result is built
  if (!CheckStatus(env, status)) return nullptr;
  return result;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_createSentencePieceProcessor(JNIEnv* env, jobject) {
  return Guarded(env, "createSentencePieceProcessor", jlong{0}, [] {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(new SentencePieceProcessor()));
  });
}

// The model is read and checked here before SentencePiece sees it (see
// ModelCheck.h); SentencePiece's own status texts for a missing file are kept.
JNIEXPORT void JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_loadModel(JNIEnv* env, jobject, jlong handle,
                                                                 jstring path) {
  Guarded(env, "loadModel", [&] {
    SentencePieceProcessor* processor = ProcessorOrThrow(env, handle, "loadModel");
    if (processor == nullptr) return;
    std::optional<std::string> file = jni::GetStringFromJString(env, path);
    if (!file) return;
    CheckStatus(env, pemrix::tokenizer::LoadCheckedModelFile(*processor, *file));
  });
}

JNIEXPORT void JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_loadModelFromBytes(JNIEnv* env, jobject,
                                                                          jlong handle,
                                                                          jbyteArray bytes) {
  Guarded(env, "loadModelFromBytes", [&] {
    SentencePieceProcessor* processor = ProcessorOrThrow(env, handle, "loadModelFromBytes");
    if (processor == nullptr || RejectNull(env, bytes, "loadModelFromBytes", "model byte array")) return;
    std::optional<std::string> serialized = jni::GetBytesFromJByteArray(env, bytes);
    if (!serialized) return;
    CheckStatus(env, pemrix::tokenizer::LoadCheckedModel(*processor, *serialized));
  });
}

JNIEXPORT void JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_deleteSentencePieceProcessor(JNIEnv* env, jobject,
                                                                                    jlong handle) {
  Guarded(env, "deleteSentencePieceProcessor", [&] {
    if (handle == 0) return;
    delete reinterpret_cast<SentencePieceProcessor*>(static_cast<intptr_t>(handle));
  });
}

JNIEXPORT jobjectArray JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_tokenize(JNIEnv* env, jobject, jlong handle,
                                                                jstring text) {
  return Guarded(env, "tokenize", jobjectArray{nullptr}, [&]() -> jobjectArray {
    ResultPool::Lease result = EncodeText(env, handle, text, "tokenize");
    return result ? jni::GetStringArrayFromPieces(env, result->text.pieces()) : nullptr;
  });
}

JNIEXPORT jintArray JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_encode(JNIEnv* env, jobject, jlong handle,
                                                              jstring text) {
  return Guarded(env, "encode", jintArray{nullptr}, [&]() -> jintArray {
    ResultPool::Lease result = EncodeText(env, handle, text, "encode");
    return result ? jni::GetIntArrayFromPieces(env, result->text.pieces()) : nullptr;
  });
}

JNIEXPORT jstring JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_detokenize(JNIEnv* env, jobject, jlong handle,
                                                                  jobjectArray pieces) {
  return Guarded(env, "detokenize", jstring{nullptr}, [&]() -> jstring {
    SentencePieceProcessor* processor = ProcessorOrThrow(env, handle, "detokenize");
    if (processor == nullptr || RejectNull(env, pieces, "detokenize", "piece array")) return nullptr;
    std::optional<std::vector<std::string>> input = jni::GetVecFromJStringArray(env, pieces);
    if (!input) return nullptr;
    ResultPool::Lease result = results.Take();
    if (!CheckStatus(env, processor->Decode(*input, &result->text))) return nullptr;
    input.reset();
    return jni::GetJStringFromString(env, result->text.text());
  });
}

JNIEXPORT jstring JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_decode(JNIEnv* env, jobject, jlong handle,
                                                              jintArray ids) {
  return Guarded(env, "decode", jstring{nullptr}, [&]() -> jstring {
    SentencePieceProcessor* processor = ProcessorOrThrow(env, handle, "decode");
    if (processor == nullptr || RejectNull(env, ids, "decode", "id array")) return nullptr;
    // Decoding ids into a result checks them against the vocabulary before
    // the processor's own state, so a processor without a model would report
    // every id as out of range; the model's absence is the failure to report.
    if (!CheckStatus(env, processor->status())) return nullptr;
    ResultPool::Lease result = results.Take();
    if (!jni::GetVecFromJIntArray(env, ids, result->ids)) return nullptr;
    if (!CheckStatus(env, processor->Decode(result->ids, &result->text))) return nullptr;
    return jni::GetJStringFromString(env, result->text.text());
  });
}

JNIEXPORT jstring JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_idToPiece(JNIEnv* env, jobject, jlong handle,
                                                                 jint id) {
  return Guarded(env, "idToPiece", jstring{nullptr}, [&]() -> jstring {
    SentencePieceProcessor* processor = ProcessorOrThrow(env, handle, "idToPiece");
    if (processor == nullptr || IdOutsideVocabulary(env, *processor, id)) return nullptr;
    return jni::GetJStringFromString(env, processor->IdToPiece(id));
  });
}

JNIEXPORT jint JNICALL
Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_pieceToId(JNIEnv* env, jobject, jlong handle,
                                                                 jstring piece) {
  return Guarded(env, "pieceToId", jint{0}, [&]() -> jint {
    SentencePieceProcessor* processor = ProcessorOrThrow(env, handle, "pieceToId");
    if (processor == nullptr) return 0;
    jni::Utf8Text input;
    if (!input.Read(env, piece)) return 0;
    return processor->PieceToId(input.view());
  });
}

}  // extern "C"
