// One thread talks MPI (the rank's main thread); the serving threads only
// take batches from it and hand back replies, so MPI_THREAD_FUNNELED is
// all a serving rank needs.
#include "mpi/rank_server.h"

#include <mpi.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mpi/messages.h"
#include "engine/remote_work.h"

namespace payload {
namespace mpi {
namespace {

struct Batch {
  int tag = 0;
  std::string bytes;
};

class Mailbox {
 public:
  Mailbox(const files::FsPath& root, RecordEncoder encoder, unsigned servers)
      : root_(root), encoder_(encoder), servers_(servers) {}

  void Put(Batch batch) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      inbox_.push_back(std::move(batch));
    }
    work_.notify_one();
  }
  // The replies made since the last call, waiting for one up to `wait`
  // (longer while every serving thread is busy, or a batch waits for one:
  // see kQueuedPollMicroseconds).
  void TakeReplies(std::vector<Batch>* replies, std::chrono::microseconds wait) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (wait.count() > 0 && (!inbox_.empty() || serving_ == servers_)) {
      wait = std::max(wait, std::chrono::microseconds(kQueuedPollMicroseconds));
    }
    if (outbox_.empty()) replied_.wait_for(hold, wait);
    replies->clear();
    while (!outbox_.empty()) {
      replies->push_back(std::move(outbox_.front()));
      outbox_.pop_front();
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
  }
  static void* ServeMain(void* mailbox) {
    static_cast<Mailbox*>(mailbox)->Serve();
    return nullptr;
  }

 private:
  void Serve() {
    RemoteServer server(root_, encoder_, servers_);
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      if (inbox_.empty()) {
        if (stopping_) return;
        work_.wait(hold);
        continue;
      }
      Batch batch = std::move(inbox_.front());
      inbox_.pop_front();
      ++serving_;
      hold.unlock();
      Batch reply;
      reply.tag = batch.tag;
      server.Serve(batch.bytes, &reply.bytes);
      hold.lock();
      --serving_;
      outbox_.push_back(std::move(reply));
      replied_.notify_one();
    }
  }

  const files::FsPath root_;
  const RecordEncoder encoder_;
  const unsigned servers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable replied_;
  std::deque<Batch> inbox_;   // Guarded by mutex_.
  std::deque<Batch> outbox_;  // Guarded by mutex_.
  unsigned serving_ = 0;      // Threads serving a batch; guarded by mutex_.
  bool stopping_ = false;     // Guarded by mutex_.
};

// The replies on their way to rank 0. A blocking send of even a short
// reply may wait until rank 0 takes it in, which it does only between
// polls: spinning meanwhile on the processor the serving threads hash on.
// So each is sent without waiting and kept until MPI is done with it.
class Sends {
 public:
  void Send(Batch reply) {
    pending_.push_back(Pending{std::move(reply), MPI_REQUEST_NULL});
    Pending& sent = pending_.back();
    MPI_Isend(sent.reply.bytes.data(), static_cast<int>(sent.reply.bytes.size()), MPI_BYTE, 0,
              sent.reply.tag, MPI_COMM_WORLD, &sent.request);
  }
  // Lets go of the replies MPI is done with.
  void Test() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      int done = 0;
      MPI_Test(&it->request, &done, MPI_STATUS_IGNORE);
      it = done ? pending_.erase(it) : std::next(it);
    }
  }
  void WaitAll() {
    for (Pending& sent : pending_) MPI_Wait(&sent.request, MPI_STATUS_IGNORE);
    pending_.clear();
  }

 private:
  struct Pending {
    Batch reply;
    MPI_Request request;
  };
  // A list, so that a reply's bytes stay where MPI was given them.
  std::list<Pending> pending_;
};

}  // namespace

int ServeBatches(const files::FsPath& root, RecordEncoder encoder, unsigned threads) {
  Mailbox mailbox(root, encoder, std::max(1u, threads));
  std::vector<pthread_t> servers;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &Mailbox::ServeMain, &mailbox) != 0) break;
    servers.push_back(thread);
  }
  int status = 1;
  int poll = kShortestPollMicroseconds;
  std::vector<Batch> replies;
  Sends sending;
  for (bool ended = false; !ended;) {
    bool busy = false;
    int flag = 0;
    MPI_Message message;
    MPI_Status probe;
    MPI_Improbe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &message, &probe);
    if (flag) {
      busy = true;
      int count = 0;
      MPI_Get_count(&probe, MPI_BYTE, &count);
      Batch batch;
      batch.tag = probe.MPI_TAG;
      batch.bytes.resize(static_cast<size_t>(count));
      MPI_Mrecv(batch.bytes.data(), count, MPI_BYTE, &message, MPI_STATUS_IGNORE);
      if (batch.tag == kEndTag) {
        if (batch.bytes.size() == sizeof status) memcpy(&status, batch.bytes.data(), sizeof status);
        ended = true;
      } else if (servers.empty()) {
        MPI_Send(nullptr, 0, MPI_BYTE, 0, batch.tag, MPI_COMM_WORLD);
      } else {
        mailbox.Put(std::move(batch));
      }
    }
    mailbox.TakeReplies(&replies,
                        busy ? std::chrono::microseconds(0) : std::chrono::microseconds(poll));
    for (Batch& reply : replies) sending.Send(std::move(reply));
    sending.Test();
    busy = busy || !replies.empty();
    poll = busy ? kShortestPollMicroseconds : std::min(poll * 2, kLongestPollMicroseconds);
  }
  // Every reply was taken before the end was sent, so these end at once.
  sending.WaitAll();
  mailbox.Stop();
  for (pthread_t thread : servers) pthread_join(thread, nullptr);
  return status;
}

void EndServing(int ranks, int status) {
  for (int rank = 1; rank < ranks; ++rank) {
    MPI_Send(&status, sizeof status, MPI_BYTE, rank, kEndTag, MPI_COMM_WORLD);
  }
}

}  // namespace mpi
}  // namespace payload
