// The pool of SentencePiece results the bridge fills again, called directly:
// which results are small enough to keep, and that the pool hands a kept one
// out again, keeps no more than its slots and frees what it does not keep.
#include "ResultPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using pemrix::tokenizer::PooledResult;
using pemrix::tokenizer::ResultPool;

void AddPieces(PooledResult& result, int count, const std::string& piece = "piece") {
  for (int i = 0; i < count; ++i) result.text.add_pieces()->set_piece(piece);
}

struct KeepCase {
  const char* what;
  std::function<void(PooledResult&)> use;
  bool kept;
};

TEST(ResultPool, KeepsOnlyResultsWhoseUseStayedSmall) {
  const std::vector<KeepCase> cases = {
      {"an unused result", [](PooledResult&) {}, true},
      {"a sentence's pieces and text",
       [](PooledResult& r) {
         AddPieces(r, 100);
         r.text.set_text(std::string(600, 'a'));
       },
       true},
      {"as many pieces as may be kept", [](PooledResult& r) { AddPieces(r, ResultPool::kMaxKeptPieces); }, true},
      {"one piece more", [](PooledResult& r) { AddPieces(r, ResultPool::kMaxKeptPieces + 1); }, false},
      {"a piece of the longest kept length",
       [](PooledResult& r) { AddPieces(r, 1, std::string(ResultPool::kMaxKeptPieceBytes, 'x')); }, true},
      {"a piece longer than that",
       [](PooledResult& r) { AddPieces(r, 1, std::string(ResultPool::kMaxKeptPieceBytes + 1, 'x')); }, false},
      {"a long surface (a run of unknown characters)",
       [](PooledResult& r) {
         AddPieces(r, 3);
         r.text.mutable_pieces(1)->set_surface(std::string(4000, '?'));
       },
       false},
      {"a long text",
       [](PooledResult& r) { r.text.set_text(std::string(ResultPool::kMaxKeptBytes + 1, 'a')); }, false},
      {"many ids", [](PooledResult& r) { r.ids.resize(ResultPool::kMaxKeptBytes / sizeof(int) + 1); }, false},
  };
  for (const KeepCase& c : cases) {
    PooledResult result;
    c.use(result);
    EXPECT_EQ(ResultPool::WorthKeeping(result), c.kept) << c.what;
  }
}

TEST(ResultPool, ClearedResultStillCountsWhatItHolds) {
  // Clear keeps the pieces' strings allocated: a result that once held a long
  // piece is as large after Clear as before.
  PooledResult result;
  AddPieces(result, 1, std::string(4000, 'x'));
  result.text.Clear();
  result.text.add_pieces()->set_piece("a");
  EXPECT_FALSE(ResultPool::WorthKeeping(result));
}

TEST(ResultPool, HandsKeptResultsOutAgainUpToItsSlots) {
  ResultPool pool;
  PooledResult* first = nullptr;
  {
    ResultPool::Lease lease = pool.Take();
    first = lease.get();
    AddPieces(*lease, 10);
  }
  EXPECT_EQ(pool.Kept(), 1u);
  {
    ResultPool::Lease again = pool.Take();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.Kept(), 0u);
    // What the last use left is still there; the bridge's callers clear it.
    EXPECT_EQ(again->text.pieces_size(), 10);
  }

  std::vector<ResultPool::Lease> many;
  for (size_t i = 0; i < ResultPool::kSlots + 3; ++i) many.push_back(pool.Take());
  many.clear();
  EXPECT_EQ(pool.Kept(), ResultPool::kSlots);
}

TEST(ResultPool, FreesWhatIsNotWorthKeeping) {
  ResultPool pool;
  {
    ResultPool::Lease lease = pool.Take();
    lease->text.set_text(std::string(ResultPool::kMaxKeptBytes * 4, 'a'));
  }
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(ResultPool, NoResultIsHandedToTwoThreadsAtOnce) {
  // More threads than slots take, mark, check and give back at once: a result
  // handed out twice would show another thread's mark.
  ResultPool pool;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &clashes, t] {
      for (int round = 0; round < kRounds; ++round) {
        ResultPool::Lease lease = pool.Take();
        lease->ids.assign(1, t);
        std::this_thread::yield();
        if (lease->ids.size() != 1 || lease->ids[0] != t) clashes.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(pool.Kept(), ResultPool::kSlots);
}

}  // namespace
