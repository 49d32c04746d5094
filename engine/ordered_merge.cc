// The calling thread's side: the merge of every directory's outcomes,
// depth-first, in path order; every record, message and decision that
// depends on order is made here.
#include "engine/walk_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/display_text.h"
#include "base/json/string_escape.h"
#include "files/pseudo_fs.h"
#include "logging/checks.h"
#include "logging/log_line.h"

namespace payload {
namespace walk_engine {
namespace {

// About 20 microseconds of asking before the calling thread sleeps.
constexpr int kSpinsBeforeSleep = 2000;
// About a microsecond between looks at whether threads are to be started.
constexpr int kSpinsPerStartCheck = 100;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

template <typename Ready>
void Engine::WaitUntil(Ready ready) {
  if (ready()) return;
  MaybeStartWorkers();
  // Alone (one thread, or none could be started) the calling thread runs
  // the items itself, the most needed first.
  const bool alone = (jobs_ <= 1 && remote_ == nullptr) || (start_failed_ && workers_.empty());
  if (alone) {
    while (!ready()) {
      Item* item;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        item = TakeLocked(/*caller=*/true);
      }
      if (item == nullptr && remote_ != nullptr) {
        // What is waited for is out on a lane.
        std::unique_lock<std::mutex> hold(mutex_);
        caller_waiting_ = true;
        if (!ready()) ready_.wait_for(hold, kProgressInterval);
        caller_waiting_ = false;
        continue;
      }
      // What is waited for is queued, or being made by an item that is.
      ENSURE(item != nullptr) << "nothing queued for what the calling thread waits for";
      RunItem(CallerContext(), item);
      PassOnProgress(false);
    }
    return;
  }
  // What is waited for is most often being made right now (the next
  // directory of a deep chain, the range being hashed): a short spin
  // spares the sleep and the wake-up, which cost more than the wait.
  // While threads may still be started, the spin also starts them, and
  // goes on while it finds work for more: a thread started only once the
  // calling thread is woken starts late by the latency of that wake-up,
  // hundreds of microseconds on a virtual machine, so the pool would take
  // milliseconds to fill while work waits.
  // Joining only, it waits for other processes, which take far longer
  // than a spin.
  const int spins = remote_only_ ? 0 : kSpinsBeforeSleep;
  for (int spin = 0; spin < spins; ++spin) {
    if (ready()) return;
    if (spin % kSpinsPerStartCheck == 0 && !start_failed_ && workers_.size() < workers_allowed_) {
      const size_t before = workers_.size();
      MaybeStartWorkers();
      if (workers_.size() > before) spin = 0;
    }
    CpuRelax();
  }
  std::unique_lock<std::mutex> hold(mutex_);
  caller_waiting_ = true;
  while (!ready()) {
    // Woken by what it waits for; by the clock only while there is
    // progress to show or threads still to start.
    if (progress_ == nullptr && (start_failed_ || workers_.size() == workers_allowed_)) {
      ready_.wait(hold);
      continue;
    }
    ready_.wait_for(hold, kProgressInterval);
    hold.unlock();
    MaybeStartWorkers();
    PassOnProgress(false);
    hold.lock();
  }
  caller_waiting_ = false;
}

void Engine::MakeUrgent(Segment* segment) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Item* item = segment->queued;
    if (item == nullptr || item->urgent) return;
    directories_.erase(item);
    item->urgent = true;
    directories_.insert(item);
  }
  work_.notify_one();
  if (remote_lists_) lane_work_.notify_one();
}

void Engine::WakeIdleIfRoom() {
  if (held_entries_.load(std::memory_order_relaxed) >= held_budget_) return;
  bool wake_workers;
  bool wake_lanes;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_workers = idle_ > 0 && !directories_.empty();
    // Lanes that list directories wait for room as the workers do.
    wake_lanes = remote_lists_ && !directories_.empty();
  }
  if (wake_workers) work_.notify_all();
  if (wake_lanes) lane_work_.notify_all();
}

WorkerContext* Engine::CallerContext() {
  if (caller_context_ == nullptr) {
    // Made only once the calling thread runs items itself: alone, or to
    // list ahead. It is no thread of the pool: it keeps the process's
    // descriptor table, and when it reads alone it may map the files it
    // reads, which no thread then stalls on.
    caller_context_ =
        std::make_unique<WorkerContext>(ChunkSourceForJobs(), descriptors_.shared_bound);
    if (progress_ != nullptr) {
      caller_context_->progress = progress_;
      caller_context_->progress_bytes_told = &passed_bytes_;
    }
  }
  return caller_context_.get();
}

void Engine::ListAhead() {
  while (held_entries_.load(std::memory_order_relaxed) < held_budget_) {
    Item* item;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (directories_.empty()) return;
      item = *directories_.begin();
      UnqueueDirectoryLocked(item);
    }
    RunItem(CallerContext(), item);
  }
}

std::string Engine::FullPath(const std::string& relative) const {
  if (relative.empty()) return root_base_.text();
  return root_base_.Join(relative).text();
}

void Engine::ReportUnlisted(const std::string& relative) {
  LOG(ERROR) << "Could not read " << base::PathWithBytesShown(FullPath(relative));
  if (on_unreadable_) on_unreadable_(files::FsPath(relative), /*directory=*/true);
}

void Engine::FileDone(bool hashed) {
  PassOnProgress(false);
  if (progress_ != nullptr && !begun_) done_before_begin_.push_back(hashed);
  if (progress_ != nullptr && begun_) progress_->FileDone(hashed);
}

void Engine::ReportFile(const DirNode& dir, std::string_view name, const Outcome& outcome) {
  if (outcome.hashed && encoder_ != nullptr && !outcome.changed_while_read && !outcome.not_text) {
    // The common case: the record was made where the file was hashed.
    on_record_text_(outcome.record_text(), std::string_view());
    reported_bytes_ += outcome.bytes;
    FileDone(true);
    return;
  }
  const std::string relative = dir.PathOf(name);
  if (!outcome.hashed) {
    LOG(ERROR) << "Could not read " << base::PathWithBytesShown(FullPath(relative));
    if (on_unreadable_) on_unreadable_(files::FsPath(relative), /*directory=*/false);
  } else {
    if (outcome.changed_while_read) {
      LOG(WARNING) << "File changed while it was read; recorded as read: "
                   << base::PathWithBytesShown(FullPath(relative));
    }
    if (encoder_ != nullptr ? outcome.not_text : !base::ReadsBackUnchanged(relative, nullptr)) {
      LOG(WARNING) << "Path recorded with U+FFFD in place of bytes that are not UTF-8 "
                      "text or are noncharacters: "
                   << base::PathWithBytesShown(FullPath(relative));
    }
    if (encoder_ != nullptr) {
      on_record_text_(outcome.record_text(),
                      outcome.not_text ? std::string_view(relative) : std::string_view());
    } else {
      on_record_(files::FsPath(relative), outcome.digest());
    }
  }
  reported_bytes_ += outcome.bytes;
  FileDone(outcome.hashed);
}

void Engine::ReportRun(RecordRun* run) {
  std::string_view texts = run->texts;
  for (std::string_view text; remote_wire::TakeFromRun(&texts, &text);) {
    on_record_text_(text, std::string_view());
    FileDone(true);
  }
  reported_bytes_ += run->bytes;
  run->texts = std::string_view();
  run->holder.reset();
}

void Engine::PassOnProgress(bool force) {
  if (progress_ == nullptr) return;
  if (!begun_) {
    // The count as it grew, in a few steps: a sink redraws on its own
    // clock, as calls come.
    const uint64_t found = entries_found_.load(std::memory_order_relaxed);
    if (found > told_entries_ && caller_context_ == nullptr) {
      const uint64_t step = std::max<uint64_t>(1, (found - told_entries_) / 16);
      for (uint64_t at = told_entries_ + step; at < found; at += step) progress_->EntriesFound(at);
      progress_->EntriesFound(found);
    }
    told_entries_ = found;
    if (!force && directories_open_.load(std::memory_order_acquire) != 0) return;
    // Every directory known is listed: the totals are known.
    begun_ = true;
    progress_->Begin(entries_found_.load(std::memory_order_relaxed),
                     bytes_planned_.load(std::memory_order_relaxed));
    for (const bool hashed : done_before_begin_) progress_->FileDone(hashed);
    done_before_begin_ = std::vector<bool>();
  }
  // What was hashed is told as it goes (on the calling thread itself, by
  // the reads) or now and then from the count, and at the latest when its
  // file is done; the count never runs behind what has been reported.
  uint64_t now = reported_bytes_;
  if (caller_context_ == nullptr)
    now = std::max(now, bytes_hashed_.load(std::memory_order_relaxed));
  if (now > passed_bytes_) progress_->BytesRead(now - passed_bytes_);
  passed_bytes_ = now;
}

void Engine::Merge(const SegmentRef& root) {
  std::vector<MergeFrame> stack;
  EnterSegment(root, &stack);
  if (lazy_files_) ListAhead();
  while (!stack.empty()) {
    MergeFrame& frame = stack.back();
    if (frame.next >= frame.segment->entries.size()) {
      if (!frame.segment->runs.empty()) ReportRun(&frame.segment->runs.back());
      stack.pop_back();
      if (lazy_files_) {
        ListAhead();
      } else {
        WakeIdleIfRoom();
      }
      continue;
    }
    // Entering a directory pushes onto the stack, which `frame` is of.
    SegmentRef child = PassEntry(frame.segment, frame.next++);
    if (child != nullptr) EnterSegment(child, &stack);
  }
}

void Engine::EnterSegment(const SegmentRef& segment, std::vector<MergeFrame>* stack) {
  if (!segment->listed.load(std::memory_order_acquire)) MakeUrgent(segment.get());
  WaitUntil([&segment] { return segment->listed.load(std::memory_order_acquire); });
  if (segment->unlisted || segment->broken_off) ReportUnlisted(segment->node->path);
  stack->push_back(MergeFrame{segment, 0});
}

SegmentRef Engine::PassEntry(const SegmentRef& segment, size_t entry) {
  const DirNode& node = *segment->node;
  const size_t range = entry / kRangeEntries;
  if (entry % kRangeEntries == 0 && !lazy_files_) {
    std::atomic<int>& pending = segment->ranges[range].pending;
    WaitUntil([&pending] { return pending.load(std::memory_order_acquire) == 0; });
  }
  if (!segment->runs.empty()) ReportRun(&segment->runs[entry]);
  Outcome& outcome = segment->outcomes[entry];
  switch (outcome.kind) {
    case Outcome::Kind::kNothing:
      break;
    case Outcome::Kind::kFile:
      if (lazy_files_) {
        WorkerContext* caller = CallerContext();
        const int fd = ReachDirectory(caller, node);
        if (fd >= 0) HashFile(caller, segment, range, entry, fd, /*batched=*/false);
      }
      ReportFile(node, segment->entries.name(entry), outcome);
      outcome.Release();
      break;
    case Outcome::Kind::kUnlisted:
      ReportUnlisted(node.PathOf(segment->entries.name(entry)));
      break;
    case Outcome::Kind::kOtherFileSystem:
      if (on_not_entered_)
        on_not_entered_(files::FsPath(node.PathOf(segment->entries.name(entry))));
      break;
    case Outcome::Kind::kDirectory:
      if (late_children_) return LateChildFor(segment, entry);
      return std::move(outcome.child);
    case Outcome::Kind::kThroughLink:
      return AdmitThroughLink(outcome);
  }
  return nullptr;
}

SegmentRef Engine::AdmitThroughLink(Outcome& outcome) {
  SegmentRef child = std::move(outcome.child);
  if (!bound_.Admit(outcome.child_node->id)) {
    if (child != nullptr) child->dropped.store(true, std::memory_order_relaxed);
    LOG(ERROR) << "Not walked, directory already entered " << walk::kMaxLinkEntries
               << " times: " << base::PathWithBytesShown(FullPath(outcome.child_node->path));
    return nullptr;
  }
  if (child == nullptr) {
    // No worker guessed it in; it is needed now.
    child = std::make_shared<Segment>(outcome.child_node);
    PushDirectory(child, /*urgent=*/true);
  }
  return child;
}

bool Engine::Run() {
  if (!descriptors_fit_) {
    // Not one thread could open a file below a directory: said once, and
    // nothing walked, rather than every file reported unread.
    LOG(ERROR) << "Too few file descriptors to walk: " << descriptor_room_.free
               << " free below the limit of " << descriptor_room_.limit << " (ulimit -n), at least "
               << files::kFewestFreeDescriptors << " needed";
    if (progress_ != nullptr) {
      progress_->Begin(0, 0);
      progress_->End();
    }
    return false;
  }
  // The root is opened here first: its identity is what every later open
  // of it must find, and a root on a pseudo file system is not walked.
  {
    files::DirChain first;
    const int fd = first.Reset(root_);
    if (fd < 0 || files::IsOnKernelPseudoFileSystem(fd)) {
      LOG(ERROR) << "Could not read " << base::PathWithBytesShown(root_base_.text());
      if (on_unreadable_) on_unreadable_(files::FsPath(), /*directory=*/true);
      if (progress_ != nullptr) {
        progress_->Begin(0, 0);
        progress_->End();
      }
      return false;
    }
    root_id_ = first.id(0);
  }
  auto root = std::make_shared<Segment>(walk::MakeRootNode(root_id_, root_.HasParentReference()));
  StartLanes();
  PushDirectory(root, /*urgent=*/true);
  Merge(root);
  PassOnProgress(true);
  if (progress_ != nullptr) progress_->End();
  StopWorkers();
  return !root->unlisted;
}

}  // namespace walk_engine
}  // namespace payload
