#include "base/mutex_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex_lock_test_helper.h"

namespace base {
namespace {

// Threads add to a plain counter under the lock; unless the lock excludes,
// increments are lost (and ThreadSanitizer reports the race).
void ExpectExclusion(MutexLock* lock) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  int64_t counter = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        AutoAcquire hold(lock);
        // Read, yield now and then, write: a lost update needs no luck.
        const int64_t seen = counter;
        if (i % 512 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kPerThread);
}

TEST(MutexLockTest, HoldersExcludeEachOther) {
  MutexLock lock;
  ExpectExclusion(&lock);
}

// Stand-ins for a platform without priority inheritance, each refusing at
// one of the two steps with one of the errors such platforms give.
int RefuseProtocolNotSupported(pthread_mutexattr_t*, int) { return ENOTSUP; }
int RefuseProtocolInvalid(pthread_mutexattr_t*, int) { return EINVAL; }
int RefuseInitNotSupported(pthread_mutex_t*, const pthread_mutexattr_t*) { return ENOTSUP; }
int RefuseInitInvalid(pthread_mutex_t*, const pthread_mutexattr_t*) { return EINVAL; }

TEST(MutexLockTest, WithoutPriorityInheritanceFallsBackToAPlainMutex) {
  struct Case {
    const char* name;
    PriorityInheritanceCallsForTesting calls;
  };
  const Case cases[] = {
      {"protocol: ENOTSUP", {RefuseProtocolNotSupported, pthread_mutex_init}},
      {"protocol: EINVAL", {RefuseProtocolInvalid, pthread_mutex_init}},
      {"init: ENOTSUP", {pthread_mutexattr_setprotocol, RefuseInitNotSupported}},
      {"init: EINVAL", {pthread_mutexattr_setprotocol, RefuseInitInvalid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetPriorityInheritanceCallsForTesting(&c.calls);
    MutexLock lock;
    SetPriorityInheritanceCallsForTesting(nullptr);
    EXPECT_FALSE(lock.inherits_priority());
    ExpectExclusion(&lock);
  }
}

// The fields of /proc/<task>/stat after the command name's closing
// parenthesis, the first being the state; empty when unreadable.
std::vector<std::string> TaskStat(const std::string& path) {
  std::vector<std::string> fields;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fields;
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return fields;
  const std::string text(buffer, static_cast<size_t>(got));
  size_t at = text.rfind(')');
  if (at == std::string::npos) return fields;
  for (at += 1; at < text.size();) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = text.find_first_of(" \n", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// The kernel's effective priority of the calling thread ("priority", field
// 18 of the stat file): 20 for an ordinary thread of nice 0, -1 - p while it
// runs at real-time priority p, its own or one lent by a waiter.
int EffectivePriority() {
  const std::vector<std::string> fields = TaskStat("/proc/thread-self/stat");
  return fields.size() > 15 ? std::atoi(fields[15].c_str()) : 1000;
}

// Whether the thread `tid` of this process sleeps in a futex call, as it does
// once it waits for a held mutex.
bool SleepsInFutex(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::vector<std::string> stat = TaskStat(task + "/stat");
  if (stat.empty() || stat[0] != "S") return false;
  const int fd = open((task + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[64] = {};
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  return got > 0 && std::atoi(buffer) == SYS_futex;
}

// An ordinary thread holds the lock while a real-time thread waits for it:
// with priority inheritance the holder runs at the waiter's priority until
// it releases.
TEST(MutexLockTest, HolderRunsAtTheWaitersPriority) {
  constexpr int kWaiterPriority = 10;
  const int own = EffectivePriority();
  if (own < 0 || own > 39) GTEST_SKIP() << "this thread's priority is not an ordinary one";
  MutexLock lock;
  if (!lock.inherits_priority()) GTEST_SKIP() << "this platform refuses priority inheritance";

  enum State { kStarting, kCannotRaise, kAcquiring, kDone };
  std::atomic<int> state{kStarting};
  std::atomic<pid_t> waiter_tid{0};
  lock.Acquire();
  std::thread waiter([&] {
    waiter_tid.store(gettid());
    sched_param param{};
    param.sched_priority = kWaiterPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      state.store(kCannotRaise);
      return;
    }
    state.store(kAcquiring);
    lock.Acquire();
    lock.Release();
    state.store(kDone);
  });
  while (state.load() == kStarting) std::this_thread::yield();
  if (state.load() == kCannotRaise) {
    lock.Release();
    waiter.join();
    GTEST_SKIP() << "no permission to run a thread at real-time priority";
  }
  // A waiter that lends its priority does so before it goes to sleep.
  while (!SleepsInFutex(waiter_tid.load())) std::this_thread::yield();
  const int while_waited_for = EffectivePriority();
  lock.Release();
  waiter.join();
  EXPECT_EQ(state.load(), kDone);
  EXPECT_EQ(while_waited_for, -1 - kWaiterPriority);
  EXPECT_EQ(EffectivePriority(), own);
}

}  // namespace
}  // namespace base
