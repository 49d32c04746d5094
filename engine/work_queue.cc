// One mutex guards both queues and the counts of idle threads; items are
// taken in path order (directories only while few entries wait), and the
// threads are started by the calling thread as the work grows.
#include "engine/walk_engine.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "logging/log_line.h"

namespace payload {
namespace walk_engine {
namespace {

// Gives the calling thread a descriptor table of its own: with one table
// shared by all threads, every open and close serialises on its lock.
// ThreadSanitizer keys its model of descriptors by number, process-wide,
// and would take two threads' private descriptors of one number for one
// object, so under it the table stays shared. Returns whether the thread
// now has a table of its own (a sandbox may refuse it one).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAYLOAD_SHARED_DESCRIPTOR_TABLE 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PAYLOAD_SHARED_DESCRIPTOR_TABLE 1
#endif
bool UnshareDescriptors() {
#ifndef PAYLOAD_SHARED_DESCRIPTOR_TABLE
  return unshare(CLONE_FILES) == 0;
#else
  return false;
#endif
}

// With lanes to other processes, the threads of the pool give way to the
// lane threads on the processors they share (a rank is often bound to
// one): a lane waiting to send another process its next batch leaves that
// process idle, while a worker here only fills in. A nicer thread is
// still run whenever nothing else wants the processor. The niceness is
// raised from the process's own, never lowered.
constexpr int kWorkerNicenessBesideLanes = 10;
constexpr int kNicest = 19;
void YieldToLanes() {
  const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, thread);
  if (now == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, thread, std::min(kNicest, now + kWorkerNicenessBesideLanes));
}

}  // namespace

// Threads of the pool (and lanes) need little stack: everything they hold grows on the heap. A
// small stack also spares the end of a run: glibc keeps up to 40 MiB of
// ended threads' stacks for reuse and unmaps the rest as they are joined,
// each unmapping a round of interrupts to every processor the run used;
// at 8 MiB a stack, all but five of fourteen went that way.
constexpr size_t kWorkerStackBytes = size_t{2} << 20;

const pthread_attr_t* WorkerAttributes() {
  static pthread_attr_t attributes;
  static const bool made = pthread_attr_init(&attributes) == 0 &&
                           pthread_attr_setstacksize(&attributes, kWorkerStackBytes) == 0;
  return made ? &attributes : nullptr;
}

size_t SharedChainBound(unsigned threads) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  const size_t share = static_cast<size_t>(limit.rlim_cur / 4) / (threads + 1);
  return std::clamp<size_t>(share, 2, 256);
}

Item* Engine::NewItem(Item::Kind kind, std::string key) {
  Item* item = new Item;
  item->kind = kind;
  item->key = std::move(key);
  return item;
}

void Engine::Push(Item* item) {
  Queued queued;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queued = QueueLocked(item);
  }
  TellQueued(queued);
}

Engine::Queued Engine::QueueLocked(Item* item) {
  Queued queued;
  queued.for_lanes = remote_ != nullptr && (remote_lists_ || (item->kind != Item::Kind::kDirectory &&
                                                              item->kind != Item::Kind::kChildren));
  item->sequence = sequence_++;
  if (item->kind == Item::Kind::kDirectory) {
    item->segment->queued = item;
    directories_.insert(item);
  } else if (item->kind == Item::Kind::kChildren) {
    item->segment->children_queued = item;
    directories_.insert(item);
  } else {
    others_.insert(item);
  }
  // Threads are started by the calling thread, as soon as there is more
  // work than idle threads: it is woken for that while it may start more.
  // Queued work is what counts, not whether a thread is idle now: an idle
  // thread woken for an item is counted idle until it runs, and the items
  // pushed meanwhile would wait for it.
  queued.wake_caller =
      caller_waiting_ && may_start_ && directories_.size() + others_.size() > idle_ + starting_;
  return queued;
}

void Engine::TellQueued(const Queued& queued) {
  work_.notify_one();
  if (queued.for_lanes) lane_work_.notify_one();
  if (queued.wake_caller) ready_.notify_one();
}

void Engine::PushDirectory(const SegmentRef& segment, bool urgent) {
  directories_open_.fetch_add(1, std::memory_order_acq_rel);
  Item* item = NewItem(Item::Kind::kDirectory, segment->node->path + '/');
  item->segment = segment;
  item->urgent = urgent;
  Push(item);
}

Item* Engine::TakeLocked(bool caller) {
  // A directory is listed ahead of need only while few entries wait; the
  // one the calling thread waits for, and ranges and pieces of what is
  // listed, always.
  const bool room = caller || held_entries_.load(std::memory_order_relaxed) < held_budget_;
  std::set<Item*, ItemOrder>* from = nullptr;
  if (!directories_.empty() && ((*directories_.begin())->urgent || room)) from = &directories_;
  if (!others_.empty() &&
      (from == nullptr || ItemOrder()(*others_.begin(), *directories_.begin()))) {
    from = &others_;
  }
  if (from == nullptr) return nullptr;
  Item* item = *from->begin();
  if (from == &directories_) {
    UnqueueDirectoryLocked(item);
  } else {
    from->erase(from->begin());
  }
  return item;
}

void Engine::UnqueueDirectoryLocked(Item* item) {
  directories_.erase(item);
  if (item->kind == Item::Kind::kChildren) {
    item->segment->children_queued = nullptr;
  } else {
    item->segment->queued = nullptr;
  }
}

void* Engine::WorkerMain(void* engine) {
  static_cast<Engine*>(engine)->Work();
  return nullptr;
}

void Engine::Work() {
  if (remote_ != nullptr) YieldToLanes();
  const bool own_table = UnshareDescriptors();
  // A table of its own starts as a copy of the shared one, with the same
  // descriptors free; a shared table is shared with the other threads.
  WorkerContext context(files::ChunkSource::kCopiesOnly,
                        own_table ? descriptors_.own_bound : descriptors_.shared_bound);
  std::unique_lock<std::mutex> hold(mutex_);
  --starting_;
  for (;;) {
    Item* item = TakeLocked(/*caller=*/false);
    if (item == nullptr) {
      if (stopping_) return;
      ++idle_;
      work_.wait(hold);
      --idle_;
      continue;
    }
    hold.unlock();
    RunItem(&context, item);
    hold.lock();
  }
}

void Engine::MaybeStartWorkers() {
  // With lanes to other processes, directories are still listed here, by
  // a worker even at one thread.
  if ((jobs_ <= 1 && remote_ == nullptr) || start_failed_ || workers_.size() >= workers_allowed_) {
    return;
  }
  size_t queued;
  unsigned idle;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queued = directories_.size() + others_.size();
    // A thread just started takes work as soon as it runs.
    idle = idle_ + starting_;
  }
  // No more threads than there is work for.
  while (workers_.size() < workers_allowed_ && queued > idle) {
    pthread_t thread;
    {
      // Counted before it runs, which may be at once.
      std::lock_guard<std::mutex> hold(mutex_);
      ++starting_;
    }
    const int error = pthread_create(&thread, WorkerAttributes(), &Engine::WorkerMain, this);
    if (error != 0) {
      start_failed_ = true;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        --starting_;
        may_start_ = false;
      }
      if (warn_when_fewer_start_) {
        LOG(WARNING) << "Could not start more than " << workers_.size() << " of " << jobs_
                     << " threads (" << strerror(error) << "); going on with "
                     << (workers_.empty() ? std::string("the calling thread")
                                          : std::to_string(workers_.size()));
      }
      return;
    }
    workers_.push_back(thread);
    ++threads_started_;
    --queued;
  }
  if (workers_.size() >= workers_allowed_) {
    std::lock_guard<std::mutex> hold(mutex_);
    may_start_ = false;
  }
}

void Engine::StopWorkers() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  lane_work_.notify_all();
  for (pthread_t thread : workers_) pthread_join(thread, nullptr);
  workers_.clear();
  for (pthread_t thread : lane_threads_) pthread_join(thread, nullptr);
  lane_threads_.clear();
  for (Item* item : directories_) delete item;
  for (Item* item : others_) delete item;
  directories_.clear();
  others_.clear();
}

}  // namespace walk_engine
}  // namespace payload
