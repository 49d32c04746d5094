// A rank's threads and the processors its launcher bound it to.
//
// Launchers bind each rank to processors of its own, and Open MPI binds a
// job of one or two ranks to one core each by default: a rank of -j 7
// threads would run them all on that core. A rank given more threads than
// it has processors is therefore let run on every processor it may use,
// as a job started with --bind-to none would be; a rank with as many
// processors as threads (--map-by slot:PE=T, or a socket each) keeps its
// binding.
#ifndef PAYLOAD_MPI_RANK_BINDING_H_
#define PAYLOAD_MPI_RANK_BINDING_H_

namespace payload {
namespace mpi {

// Widens the calling thread's processors (and so those of every thread it
// starts later) to all that the process may use, when it is bound to
// fewer than `threads`. Returns whether it did. Call it before the walk's
// threads start.
bool WidenBindingFor(unsigned threads);

}  // namespace mpi
}  // namespace payload

#endif  // PAYLOAD_MPI_RANK_BINDING_H_
