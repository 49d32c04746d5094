#include "base/exit_callback_scope.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Each callback appends its argument, a single character, to Calls().
std::string* Calls() {
  static std::string* calls = new std::string;
  return calls;
}

void Record(void* argument) { *Calls() += *static_cast<const char*>(argument); }

const char kF = 'f', kG = 'g', kH = 'h', kI = 'i';
void* Arg(const char& c) { return const_cast<char*>(&c); }

// Records its argument, then adds a callback recording "i" to the
// innermost scope.
void RecordAndAdd(void* argument) {
  Record(argument);
  ExitCallbackScope::AddCallback(Record, Arg(kI));
}

class ExitCallbackScopeTest : public testing::Test {
 protected:
  void SetUp() override { Calls()->clear(); }
};

TEST_F(ExitCallbackScopeTest, WithoutOpenScopeNothingRuns) {
  ExitCallbackScope::AddCallback(Record, Arg(kF));
  ExitCallbackScope::RunCallbacksNow();
  { ExitCallbackScope later; }
  EXPECT_EQ(*Calls(), "");
}

TEST_F(ExitCallbackScopeTest, ClosingRunsLastAddedFirst) {
  {
    ExitCallbackScope scope;
    ExitCallbackScope::AddCallback(Record, Arg(kF));
    ExitCallbackScope::AddCallback(Record, Arg(kG));
    ExitCallbackScope::AddCallback(Record, Arg(kH));
    EXPECT_EQ(*Calls(), "");
  }
  EXPECT_EQ(*Calls(), "hgf");
}

TEST_F(ExitCallbackScopeTest, RunNowEmptiesTheScope) {
  {
    ExitCallbackScope scope;
    ExitCallbackScope::AddCallback(Record, Arg(kF));
    ExitCallbackScope::AddCallback(Record, Arg(kG));
    ExitCallbackScope::RunCallbacksNow();
    EXPECT_EQ(*Calls(), "gf");
    ExitCallbackScope::AddCallback(Record, Arg(kH));
  }
  EXPECT_EQ(*Calls(), "gfh");
}

TEST_F(ExitCallbackScopeTest, NestedScopesKeepTheirOwnCallbacks) {
  {
    ExitCallbackScope outer;
    ExitCallbackScope::AddCallback(Record, Arg(kF));
    {
      ExitCallbackScope inner;
      ExitCallbackScope::AddCallback(Record, Arg(kG));
      ExitCallbackScope::AddCallback(Record, Arg(kH));
    }
    EXPECT_EQ(*Calls(), "hg");
    // The outer scope is innermost again.
    ExitCallbackScope::AddCallback(Record, Arg(kI));
  }
  EXPECT_EQ(*Calls(), "hgif");
  ExitCallbackScope::AddCallback(Record, Arg(kF));
  ExitCallbackScope::RunCallbacksNow();
  EXPECT_EQ(*Calls(), "hgif");
}

TEST_F(ExitCallbackScopeTest, CallbacksAddedWhileRunning) {
  // Added while RunCallbacksNow runs: pending, run when the scope closes.
  {
    ExitCallbackScope scope;
    ExitCallbackScope::AddCallback(RecordAndAdd, Arg(kG));
    ExitCallbackScope::RunCallbacksNow();
    EXPECT_EQ(*Calls(), "g");
  }
  EXPECT_EQ(*Calls(), "gi");
  // Added while the closing scope runs its callbacks: discarded.
  Calls()->clear();
  {
    ExitCallbackScope scope;
    ExitCallbackScope::AddCallback(RecordAndAdd, Arg(kG));
  }
  EXPECT_EQ(*Calls(), "g");
}

void Count(void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }

TEST_F(ExitCallbackScopeTest, CallbacksAddedFromManyThreadsAllRun) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<int> calls{0};
  {
    ExitCallbackScope scope;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&calls] {
        for (int i = 0; i < kPerThread; ++i) ExitCallbackScope::AddCallback(Count, &calls);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 0);
  }
  EXPECT_EQ(calls.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace base
