#include "base/exit_callback_scope.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

// The racing test's record of callbacks that ran: which run (a closing or
// a RunCallbacksNow) called each, and the token it was added with. Callbacks
// run only on the thread that opens and closes the scopes, so this needs no
// lock.
struct RaceRun {
  int run;
  uint64_t token;
};
int race_run = 0;
std::vector<RaceRun>* RaceRuns() {
  static auto* runs = new std::vector<RaceRun>;
  return runs;
}
void RecordRaceRun(void* token) {
  RaceRuns()->push_back(RaceRun{race_run, reinterpret_cast<uintptr_t>(token)});
}

// Threads add callbacks without pause while one thread opens, runs and
// closes nested scopes, each made on the heap so that a scope used after it
// closed is seen by AddressSanitizer. Tokens are (thread << 32 | sequence).
TEST_F(ExitCallbackScopeTest, AddingRacesSafelyWithScopesOpeningAndClosing) {
  constexpr int kAdders = 4;
  constexpr int kMinCycles = 2000;
  constexpr size_t kMinRuns = 10000;
  RaceRuns()->clear();
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<uint64_t> added(kAdders, 0);
  std::vector<std::thread> adders;
  for (int t = 0; t < kAdders; ++t) {
    adders.emplace_back([&, t] {
      started.fetch_add(1);
      uint64_t sequence = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t token = uint64_t{static_cast<uint32_t>(t)} << 32 | sequence++;
        ExitCallbackScope::AddCallback(RecordRaceRun,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(token)));
      }
      added[t] = sequence;
    });
  }
  while (started.load() < kAdders) std::this_thread::yield();
  for (int cycle = 0; cycle < kMinCycles || RaceRuns()->size() < kMinRuns; ++cycle) {
    auto outer = std::make_unique<ExitCallbackScope>();
    auto inner = std::make_unique<ExitCallbackScope>();
    if (cycle % 2 == 0) {
      ++race_run;
      ExitCallbackScope::RunCallbacksNow();
    }
    ++race_run;
    inner.reset();
    ++race_run;
    outer.reset();
  }
  stop.store(true);
  for (auto& adder : adders) adder.join();

  // Each callback ran at most once, had really been added, and each run
  // called its callbacks last added first.
  std::vector<uint64_t> tokens;
  std::map<std::pair<int, uint64_t>, uint64_t> last_in_run;  // (run, thread)
  for (const RaceRun& r : *RaceRuns()) {
    tokens.push_back(r.token);
    const uint64_t thread = r.token >> 32;
    const uint64_t sequence = r.token & 0xFFFFFFFF;
    ASSERT_LT(thread, static_cast<uint64_t>(kAdders));
    ASSERT_LT(sequence, added[thread]);
    const auto key = std::make_pair(r.run, thread);
    const auto previous = last_in_run.find(key);
    if (previous != last_in_run.end()) {
      ASSERT_LT(sequence, previous->second) << "run " << r.run << ", thread " << thread;
    }
    last_in_run[key] = sequence;
  }
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end())
      << "a callback ran twice";
}

// Opens a scope and leaves it open: the closing scope that runs this is then
// no longer the innermost one.
void OpenScopeAndLeaveIt(void*) { new ExitCallbackScope; }

// A dying check should not leave a core file behind in the test directory.
void NoCoreFile() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

class ExitCallbackScopeDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitCallbackScopeDeathTest, ClosingAScopeThatIsNotTheInnermostFails) {
  struct Case {
    const char* name;
    void (*close_out_of_order)();
  };
  const Case cases[] = {
      {"outer closed before inner",
       [] {
         auto* outer = new ExitCallbackScope;
         new ExitCallbackScope;
         delete outer;
       }},
      {"a callback leaves a scope open",
       [] {
         ExitCallbackScope scope;
         ExitCallbackScope::AddCallback(OpenScopeAndLeaveIt, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          NoCoreFile();
          c.close_out_of_order();
        },
        testing::KilledBySignal(SIGTRAP),
        "Check failed: g_innermost == this\\. scopes close innermost first");
  }
}

}  // namespace
}  // namespace base
