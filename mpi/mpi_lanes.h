// MpiLanes: the lanes of rank 0's walk to the other ranks of the job. Each
// serving rank gets `per_rank` lanes, so that it has the next batch in
// hand while it works on one. Only the lanes' own thread calls MPI while
// they live, so the job needs no more than MPI_THREAD_SERIALIZED; a batch
// is handed to it with Send, which does not wait, so that a few of the
// walk's threads carry all the lanes.
#ifndef PAYLOAD_MPI_MPI_LANES_H_
#define PAYLOAD_MPI_MPI_LANES_H_

#include <mpi.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/remote_work.h"

namespace payload {
namespace mpi {

class MpiLanes : public RemoteLanes {
 public:
  // `ranks` in the job (rank 0 is this one), `per_rank` lanes to each of
  // the others. Start() must be called, and succeed, before any exchange.
  MpiLanes(int ranks, unsigned per_rank);
  ~MpiLanes() override;
  MpiLanes(const MpiLanes&) = delete;
  MpiLanes& operator=(const MpiLanes&) = delete;

  // Starts the thread that talks to the other ranks; false when it could
  // not be started.
  bool Start();
  // Ends that thread, once every reply is in, so that another thread may
  // call MPI. The destructor does it too.
  void Stop();

  unsigned lanes() const override { return static_cast<unsigned>(slots_.size()); }
  // Sends and waits, with Send.
  bool Exchange(unsigned lane, const std::string& request, std::string* reply) override;
  void Send(unsigned lane, std::string request, LaneReplies* to) override;

 private:
  struct Slot {
    int rank = 0;
    std::string request;         // Kept until its reply is in.
    LaneReplies* to = nullptr;   // Told of the reply.
    bool waiting = false;  // Handed over, not yet sent.
    bool sent = false;     // Sent, reply not yet in.
    MPI_Request send = MPI_REQUEST_NULL;
  };
  static void* Main(void* lanes);
  // The thread's loop, in the steps below, until Stop.
  void Communicate();
  // Marks the batches handed over as sent and puts their lanes in
  // *to_send; *in_flight counts every lane waiting for a reply. False once
  // stopping with nothing in flight.
  bool TakeHandedOver(std::vector<size_t>* to_send, size_t* in_flight);
  void SendRequests(const std::vector<size_t>& lanes);
  // Takes in one reply, if one has come, and tells it to its lane's
  // LaneReplies; false when none had.
  bool ReceiveReply();
  // Lets MPI move the sends still out along.
  void TestSends();
  // Sleeps until a batch is handed over, or, with replies awaited, for
  // `*poll` microseconds, which doubles up to the longest poll.
  void WaitForWork(size_t in_flight, int* poll);

  std::mutex mutex_;
  std::condition_variable wake_;  // For the thread: a batch was handed over, or stop.
  std::vector<Slot> slots_;       // Guarded by mutex_, but `send`, the thread's.
  bool stopping_ = false;         // Guarded by mutex_.
  bool started_ = false;
  pthread_t thread_{};
};

}  // namespace mpi
}  // namespace payload

#endif  // PAYLOAD_MPI_MPI_LANES_H_
