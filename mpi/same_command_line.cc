// Each rank sends rank 0 a digest of its arguments, each one with its
// length before it so that no two lists give the same bytes; rank 0
// compares them with its own and broadcasts the verdict. Digests keep the
// message fixed in size whatever the arguments.
#include "mpi/same_command_line.h"

#include <mpi.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/secure_hash.h"

namespace payload {
namespace mpi {
namespace {

struct Arguments {
  unsigned char digest[32] = {};
  char host[256] = {};
};

Arguments ArgumentsOf(int argc, char** argv) {
  Arguments arguments;
  gethostname(arguments.host, sizeof arguments.host - 1);
  const std::unique_ptr<crypto::SecureHash> hash =
      crypto::SecureHash::Create(crypto::SecureHash::kSha256);
  const uint64_t count = argc > 1 ? static_cast<uint64_t>(argc - 1) : 0;
  hash->AddBytes(&count, sizeof count);
  for (int i = 1; i < argc; ++i) {
    const uint64_t length = strlen(argv[i]);
    hash->AddBytes(&length, sizeof length);
    hash->AddBytes(argv[i], length);
  }
  hash->FinishInto(arguments.digest, sizeof arguments.digest);
  return arguments;
}

}  // namespace

bool EveryRankHasTheCommandLine(int argc, char** argv, std::string* error) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  const Arguments mine = ArgumentsOf(argc, argv);
  std::vector<Arguments> all(rank == 0 ? ranks : 0);
  MPI_Gather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, 0, MPI_COMM_WORLD);
  int same = 1;
  for (int r = 1; rank == 0 && r < ranks && same; ++r) {
    if (memcmp(all[r].digest, mine.digest, sizeof mine.digest) == 0) continue;
    const std::string host(all[r].host, strnlen(all[r].host, sizeof all[r].host));
    *error = "rank " + std::to_string(r) + " on host " + host +
             " was given another command line than rank 0";
    same = 0;
  }
  MPI_Bcast(&same, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return same != 0;
}

}  // namespace mpi
}  // namespace payload
