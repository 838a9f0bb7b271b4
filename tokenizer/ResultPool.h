// SentencePiece results kept between calls, to be filled again.
//
// Every encode and decode fills a SentencePieceText: one message per piece,
// each with its own strings, and the text. Made afresh for every call, that is
// a few hundred small allocations for a sentence of a hundred pieces, more
// than everything else the call allocates. A message that is cleared and
// filled again keeps its pieces and their strings, so a call on a warm result
// allocates next to nothing. The pool keeps a few results between calls.
//
// Memory: a cleared message keeps what its uses allocated, piece by piece. A
// result goes back into the pool only when its use stayed small: at most
// kMaxKeptPieces pieces, no piece's string holding more than kMaxKeptPieceBytes
// and text and ids within kMaxKeptBytes. A piece's string grows only while the
// piece is in use, and every use is checked at its end, so a kept result never
// holds more than those limits allow (about 200 KiB), and the pool at most
// kSlots of them. A long text's result is freed when its call ends, as before.
// The pooled results are freed with the pool, when the library is unloaded.
//
// Threads: any thread may Take while others Take or give back; the slots are
// lock-free. A taken result belongs to its lease's thread until the lease ends.
#pragma once

#include <sentencepiece.pb.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace pemrix::tokenizer {

// What one call fills: SentencePiece's result, and decode's ids on their way
// in from the VM.
struct PooledResult {
  sentencepiece::SentencePieceText text;
  std::vector<int> ids;
};

class ResultPool {
 public:
  static constexpr size_t kSlots = 4;
  static constexpr int kMaxKeptPieces = 512;
  static constexpr size_t kMaxKeptPieceBytes = 128;
  static constexpr size_t kMaxKeptBytes = 16 * 1024;

  class Returner {
   public:
    explicit Returner(ResultPool* pool = nullptr) : pool_(pool) {}
    void operator()(PooledResult* result) const noexcept { pool_->GiveBack(result); }

   private:
    ResultPool* pool_;
  };
  using Lease = std::unique_ptr<PooledResult, Returner>;

  constexpr ResultPool() = default;
  ResultPool(const ResultPool&) = delete;
  ResultPool& operator=(const ResultPool&) = delete;
  ~ResultPool();

  // A result to fill: a pooled one when there is one, else a new one. Its
  // contents are whatever its last use left; SentencePiece clears the text
  // itself, and the ids are assigned over. Throws std::bad_alloc.
  Lease Take();

  // Whether a result that was just used is small enough to keep. Pure.
  static bool WorthKeeping(const PooledResult& result) noexcept;

  // How many results wait in the pool (for tests).
  size_t Kept() const noexcept;

 private:
  void GiveBack(PooledResult* result) noexcept;

  // Each slot on a cache line of its own, so that threads taking from and
  // giving back to different slots do not contend.
  struct alignas(64) Slot {
    std::atomic<PooledResult*> result{nullptr};
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace pemrix::tokenizer
