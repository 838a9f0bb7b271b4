/*
 * Recycles results through a fixed set of atomic slots. Take claims a kept result by swapping its
 * slot to null, or else allocates one. The Lease's deleter hands it to GiveBack, which stores it
 * in an empty slot if WorthKeeping allows and otherwise deletes it.
 */
#include "ResultPool.h"

namespace pemrix::tokenizer {

ResultPool::~ResultPool() {
  for (Slot& slot : slots_) delete slot.result.exchange(nullptr, std::memory_order_acquire);
}

ResultPool::Lease ResultPool::Take() {
  for (Slot& slot : slots_) {
    // A cheap look skips empty slots. The exchange below can still yield null if another thread
    // claimed the slot first, and then the scan goes on.
    if (slot.result.load(std::memory_order_relaxed) == nullptr) continue;
    if (PooledResult* kept = slot.result.exchange(nullptr, std::memory_order_acquire)) {
      return Lease(kept, Returner(this));
    }
  }
  return Lease(new PooledResult(), Returner(this));
}

bool ResultPool::WorthKeeping(const PooledResult& result) noexcept {
  const sentencepiece::SentencePieceText& text = result.text;
  if (text.pieces_size() > kMaxKeptPieces || text.text().capacity() > kMaxKeptBytes ||
      result.ids.capacity() > kMaxKeptBytes / sizeof(int)) {
    return false;
  }
  for (const sentencepiece::SentencePieceText_SentencePiece& piece : text.pieces()) {
    if (piece.piece().capacity() > kMaxKeptPieceBytes || piece.surface().capacity() > kMaxKeptPieceBytes) {
      return false;
    }
  }
  return true;
}

size_t ResultPool::Kept() const noexcept {
  size_t kept = 0;
  for (const Slot& slot : slots_) kept += slot.result.load(std::memory_order_relaxed) != nullptr ? 1 : 0;
  return kept;
}

void ResultPool::GiveBack(PooledResult* result) noexcept {
  if (WorthKeeping(*result)) {
    for (Slot& slot : slots_) {
      PooledResult* empty = nullptr;
      // Only an empty slot is filled, so two threads giving back at once never overwrite each
      // other. With all kSlots full, the result falls through to delete.
      if (slot.result.compare_exchange_strong(empty, result, std::memory_order_release,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }
  delete result;
}

}  // namespace pemrix::tokenizer
