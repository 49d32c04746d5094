// Send hands a batch to the lanes' thread and returns; that thread sends
// what was handed over, takes in replies as they come, tells each to its
// lane's LaneReplies, and sleeps, briefly and then longer, while nothing
// happens.
#include "mpi/mpi_lanes.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "mpi/messages.h"

namespace payload {
namespace mpi {

MpiLanes::MpiLanes(int ranks, unsigned per_rank) {
  // Lane by lane across the ranks: the walk uses the lowest lanes first,
  // so that every rank has a batch before any has two.
  for (unsigned lane = 0; lane < per_rank; ++lane) {
    for (int rank = 1; rank < ranks; ++rank) {
      Slot slot;
      slot.rank = rank;
      slots_.push_back(slot);
    }
  }
}

MpiLanes::~MpiLanes() { Stop(); }

void MpiLanes::Stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  pthread_join(thread_, nullptr);
  started_ = false;
}

bool MpiLanes::Start() {
  started_ = pthread_create(&thread_, nullptr, &MpiLanes::Main, this) == 0;
  return started_;
}

void* MpiLanes::Main(void* lanes) {
  static_cast<MpiLanes*>(lanes)->Communicate();
  return nullptr;
}

void MpiLanes::Send(unsigned lane, std::string request, LaneReplies* to) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (started_ && lane < slots_.size() && !stopping_ && !slots_[lane].waiting &&
        !slots_[lane].sent) {
      Slot& slot = slots_[lane];
      slot.request = std::move(request);
      slot.to = to;
      slot.waiting = true;
      wake_.notify_one();
      return;
    }
  }
  to->Replied(lane, false, std::string());
}

bool MpiLanes::Exchange(unsigned lane, const std::string& request, std::string* reply) {
  // Told on the lanes' thread; waited for here.
  struct Waiter : LaneReplies {
    std::mutex mutex;
    std::condition_variable came;
    bool done = false;
    bool ok = false;
    std::string reply;
    void Replied(unsigned, bool replied, std::string text) override {
      std::lock_guard<std::mutex> hold(mutex);
      ok = replied;
      reply = std::move(text);
      done = true;
      came.notify_one();
    }
  } waiter;
  Send(lane, request, &waiter);
  std::unique_lock<std::mutex> hold(waiter.mutex);
  waiter.came.wait(hold, [&waiter] { return waiter.done; });
  *reply = std::move(waiter.reply);
  return waiter.ok;
}

void MpiLanes::Communicate() {
  using Clock = std::chrono::steady_clock;
  int poll = kShortestPollMicroseconds;
  // The time between replies, smoothed: the first poll after anything
  // happened waits half of it. Replies that come every few milliseconds
  // (large files) are then met in a few polls, not in the dozen a climb
  // from the shortest takes, each a switch on a processor the rank's own
  // hashing shares; replies every few microseconds keep the shortest poll.
  // A reply met that late costs nothing: its rank still has batches in
  // hand (three lanes for each of its threads).
  double reply_gap_us = kShortestPollMicroseconds;
  Clock::time_point last_reply = Clock::now();
  std::vector<size_t> to_send;
  for (;;) {
    size_t in_flight = 0;
    if (!TakeHandedOver(&to_send, &in_flight)) return;
    bool busy = !to_send.empty();
    SendRequests(to_send);
    if (in_flight > 0) {
      if (ReceiveReply()) {
        busy = true;
        const Clock::time_point now = Clock::now();
        const double gap =
            std::chrono::duration<double, std::micro>(now - last_reply).count();
        reply_gap_us += (std::min(gap, 4.0 * kLongestPollMicroseconds) - reply_gap_us) / 8;
        last_reply = now;
      }
      // Without a test now and then, a large request may never leave.
      TestSends();
    }
    if (busy) {
      poll = std::clamp(static_cast<int>(reply_gap_us / 2), kShortestPollMicroseconds,
                        kLongestPollMicroseconds);
      continue;
    }
    WaitForWork(in_flight, &poll);
  }
}

bool MpiLanes::TakeHandedOver(std::vector<size_t>* to_send, size_t* in_flight) {
  std::lock_guard<std::mutex> hold(mutex_);
  to_send->clear();
  *in_flight = 0;
  for (size_t lane = 0; lane < slots_.size(); ++lane) {
    Slot& slot = slots_[lane];
    if (slot.waiting) {
      slot.waiting = false;
      slot.sent = true;
      to_send->push_back(lane);
    }
    if (slot.sent) ++*in_flight;
  }
  return !(stopping_ && *in_flight == 0);
}

void MpiLanes::SendRequests(const std::vector<size_t>& lanes) {
  // The requests stay in their slots until their replies are in; nothing
  // else touches them while they are sent.
  for (size_t lane : lanes) {
    Slot& slot = slots_[lane];
    MPI_Isend(slot.request.data(), static_cast<int>(slot.request.size()), MPI_BYTE, slot.rank,
              kFirstLaneTag + static_cast<int>(lane), MPI_COMM_WORLD, &slot.send);
  }
}

bool MpiLanes::ReceiveReply() {
  int flag = 0;
  MPI_Message message;
  MPI_Status status;
  MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &message, &status);
  if (!flag) return false;
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  std::string reply(static_cast<size_t>(count), '\0');
  MPI_Mrecv(reply.data(), count, MPI_BYTE, &message, MPI_STATUS_IGNORE);
  const int lane = status.MPI_TAG - kFirstLaneTag;
  if (lane < 0 || static_cast<size_t>(lane) >= slots_.size() ||
      slots_[lane].rank != status.MPI_SOURCE) {
    return true;
  }
  Slot& slot = slots_[lane];
  // Its reply is in, so the request has been taken.
  MPI_Wait(&slot.send, MPI_STATUS_IGNORE);
  LaneReplies* to = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (slot.sent) {
      slot.sent = false;
      std::string().swap(slot.request);
      to = slot.to;
      slot.to = nullptr;
    }
  }
  // Told with no lock held: it may hand this lane its next batch at once.
  if (to != nullptr) to->Replied(static_cast<unsigned>(lane), true, std::move(reply));
  return true;
}

void MpiLanes::TestSends() {
  for (Slot& slot : slots_) {
    if (slot.send == MPI_REQUEST_NULL) continue;
    int sent = 0;
    MPI_Test(&slot.send, &sent, MPI_STATUS_IGNORE);
  }
}

void MpiLanes::WaitForWork(size_t in_flight, int* poll) {
  std::unique_lock<std::mutex> hold(mutex_);
  auto handed = [this] {
    if (stopping_) return true;
    for (const Slot& slot : slots_) {
      if (slot.waiting) return true;
    }
    return false;
  };
  if (in_flight == 0) {
    // Nothing can come in: sleep until a batch is handed over.
    wake_.wait(hold, handed);
  } else if (!handed()) {
    wake_.wait_for(hold, std::chrono::microseconds(*poll));
    *poll = std::min(*poll * 2, kLongestPollMicroseconds);
  }
}

}  // namespace mpi
}  // namespace payload
