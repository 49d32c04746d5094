// EveryRankHasTheCommandLine: the check, before anything is parsed or
// read, that every rank of the job was given rank 0's command line. A
// launcher can start other programs or other arguments on some ranks
// (mpirun -np 1 payload-mpi : -np 1 payload-mpi --check); a rank that
// runs a check while rank 0 runs, or one that stops at a usage error
// while the others wait for it, would corrupt the manifest or hang the
// job. Rank 0's command line is the job's, and any rank given another is
// refused.
#ifndef PAYLOAD_MPI_SAME_COMMAND_LINE_H_
#define PAYLOAD_MPI_SAME_COMMAND_LINE_H_

#include <string>

namespace payload {
namespace mpi {

// Collective: every rank calls it once, with its own arguments (argv[0],
// the program's path, is not compared). True on every rank when all were
// given the same arguments, byte for byte; otherwise false on every rank,
// and on rank 0 `error` names the first rank that differs and its host.
bool EveryRankHasTheCommandLine(int argc, char** argv, std::string* error);

}  // namespace mpi
}  // namespace payload

#endif  // PAYLOAD_MPI_SAME_COMMAND_LINE_H_
