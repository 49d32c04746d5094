// payload-mpi: payload on the ranks of an MPI job, for trees on a file
// system that many machines mount at the same path. Every rank lists the
// directories it is handed, hashes their files and joins their records;
// rank 0 hands the directories out, shares out large files, puts what
// comes back in path order, takes every decision that depends on it and
// writes the manifest or the report and every log line. The result is
// byte for byte what `payload` gives.
//
// Exit status, the same on every rank: a run exits 0 when the manifest was
// written in full and 1 when it was not (an MPI launcher takes any status
// but 0 for a failed job, so a run's own 1 for success cannot be kept); a
// check exits as payload --check does; a command line that is refused
// exits 2.
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/display_text.h"
#include "base/exit_callback_scope.h"
#include "cli/check.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/signals.h"
#include "cli/startup.h"
#include "files/mapped_read.h"
#include "files/path.h"
#include "manifest/manifest_text.h"
#include "mpi/mpi_lanes.h"
#include "mpi/rank_binding.h"
#include "mpi/rank_server.h"
#include "mpi/same_command_line.h"
#include "mpi/same_tree.h"

namespace {

constexpr const char kUsageHead[] =
    "Usage: mpirun -np N payload-mpi [-C DIR] [-m FILE] [-j T] [-x] [--exclude=PATTERN]...\n"
    "                       [--exclude-from=FILE]...\n"
    "       mpirun -np N payload-mpi --check [-C DIR] [-m FILE] [-j T] [-q] [-z] [-x]\n"
    "                       [--exclude=PATTERN]... [--exclude-from=FILE]... [PATH...]\n"
    "       payload-mpi --help | --version\n"
    "The work of payload on the N ranks of an MPI job, T threads in each: every\n"
    "rank lists directories and hashes their files; rank 0 puts the records in\n"
    "order and alone writes the manifest, the report and every log line, the\n"
    "same as payload gives.\n"
    "The ranks are its parallelism: each reads and hashes on one thread unless\n"
    "-j says otherwise. Every rank must see the tree at the same path. Without\n"
    "--check, exits 0 when the manifest was written in full and 1 otherwise.\n"
    "With --check, exits 0 when the files match, 1 when they differ and 2 when\n"
    "no check was possible. A command line that is not understood exits 2.\n"
    "Every rank exits with rank 0's status.\n";

// An MPI launcher takes any status but 0 for a failed job, so a run's own
// 1 for success cannot be kept.
constexpr payload::RunStatuses kStatuses{.written = 0, .not_written = 1};

// From this many ranks on, rank 0 walks nothing itself.
constexpr int kRanksWhereRankZeroOnlyJoins = 8;

// The status of a job that could not be carried out at all.
int CannotStatus(bool check) { return check ? payload::kCheckFailed : kStatuses.not_written; }

// The start-up's second step (cli/startup.h) on every rank. Only rank 0
// walks the tree and writes or reads the manifest, so what the command
// line names beyond the directory (excludes, the manifest, parts of a
// check) is looked at there alone: a file that one host lacks must not
// make one rank refuse while the others go on. Every rank enters the directory; another rank's failure there is
// left in *entry_error, for the check that every rank sees the tree. True
// when every rank goes on; false on every rank when rank 0 refused, with
// *refusal saying why on rank 0.
bool PrepareOnEveryRank(bool speaks, const payload::Options& options, unsigned default_jobs,
                        payload::Job* job, int* entry_error, std::string* refusal) {
  int refused = 0;
  if (speaks && options.manifest_on_stream && options.command != payload::Command::kCheck &&
      isatty(STDOUT_FILENO) == 1) {
    // Open MPI's launcher gives every rank a terminal for its standard
    // output, and a terminal may change the bytes it passes on: a
    // manifest cannot go that way. Its standard input stays a pipe, so
    // a check with -m - reads what the launcher was given.
    *refusal =
        "standard output is a terminal, as an MPI launcher makes it for every rank, and would "
        "not pass the manifest on unchanged; write it with -m FILE";
    refused = 1;
  } else if (speaks) {
    refused = payload::PrepareJob(options, default_jobs, job, refusal) ? 0 : 1;
  } else {
    *entry_error = payload::EnterDirectory(options);
  }
  MPI_Bcast(&refused, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return refused == 0;
}

// What rank 0 does once every rank sees the tree: the job, with the
// other ranks' lanes as its remote executors, and then the end of their
// serving.
int LeadJob(const payload::Job& job, int ranks) {
  // Three lanes to each rank for each of its threads: one batch in its
  // hands, one waiting beside it and the next on its way, so that a thread
  // done with one finds another at once, however late rank 0 sees the
  // reply (it polls), while no batch sits long behind others.
  payload::mpi::MpiLanes lanes(ranks, 3 * job.threads.count);
  // Before the lanes' thread starts, as it must be.
  payload::ExitWhenOutOfMemory(job, kStatuses);
  if (ranks > 1 && !lanes.Start()) {
    fprintf(stderr, "payload-mpi: could not start the thread that talks to the other ranks\n");
    const int status = CannotStatus(job.is_check());
    payload::mpi::EndServing(ranks, status);
    return status;
  }
  const std::unique_ptr<payload::ProgressLine> progress = payload::MakeTerminalProgress();
  payload::HashTreeOptions hash_options = payload::HashOptionsFor(job, progress.get());
  hash_options.remote = ranks > 1 ? &lanes : nullptr;
  // Directories are listed on every rank, their records joined where they
  // were made; rank 0 passes them on in order and decides what depends on
  // it. With many ranks it does only that, for its share of the walk would
  // be small beside the joining every other rank waits on.
  hash_options.remote_lists = true;
  hash_options.remote_only = ranks >= kRanksWhereRankZeroOnlyJoins;
  const int status = payload::DoJob(job, hash_options, progress.get(), kStatuses);
  fflush(stdout);
  // This thread talks MPI from here on: the lanes' thread is ended first.
  lanes.Stop();
  payload::mpi::EndServing(ranks, status);
  return status;
}

// What one rank does; every decision to stop early is one all ranks take
// alike, from the same command line or from a collective answer.
int RunRank(int rank, int ranks, int argc, char** argv) {
  const bool speaks = rank == 0;
  const payload::Tool tool{.name = "payload-mpi",
                           .help = std::string(kUsageHead) + payload::OptionsText(),
                           .version = PAYLOAD_VERSION,
                           .default_jobs = 1};
  payload::Options options;
  int status;
  if (!payload::ReadCommandLine(tool, speaks, argc, argv, &options, &status)) return status;
  payload::Job job;
  int entry_error = 0;
  std::string refusal;
  if (!PrepareOnEveryRank(speaks, options, tool.default_jobs, &job, &entry_error, &refusal)) {
    return speaks ? payload::RefuseUsage(tool, refusal) : payload::kUsageError;
  }

  const bool check = options.command == payload::Command::kCheck;
  const files::FsPath root = speaks ? job.root : payload::WorkingRoot();
  const std::string shown_root = base::PathWithBytesShown(root.WithoutTrailingSeparators().text());
  std::string error;
  if (!payload::mpi::EveryRankSeesTheTree(shown_root, entry_error, &error)) {
    if (speaks) fprintf(stderr, "payload-mpi: %s; nothing was read\n", error.c_str());
    return CannotStatus(check);
  }
  const unsigned threads = payload::ThreadsFor(options, tool.default_jobs).count;
  // -j threads on as many processors, whatever core the launcher chose.
  payload::mpi::WidenBindingFor(threads);
  if (!speaks) {
    // A run and a check alike make the records as text where the files
    // are hashed (cli/check.cc).
    return payload::mpi::ServeBatches(root, &payload::AppendRecordText, threads);
  }
  return LeadJob(job, ranks);
}

}  // namespace

int main(int argc, char** argv) {
  base::ExitCallbackScope exit_scope;
  // Before any thread starts (MPI's own among them), so that every mapped
  // read is guarded and the signals are met as payload meets them.
  files::InstallMappedReadGuard();
  payload::InstallSignalHandling();
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  int status;
  std::string error;
  if (provided < MPI_THREAD_SERIALIZED && ranks > 1) {
    if (rank == 0) fprintf(stderr, "payload-mpi: this MPI cannot be called from a thread\n");
    status = 2;
  } else if (!payload::mpi::EveryRankHasTheCommandLine(argc, argv, &error)) {
    // Before anything is parsed: a rank that stopped at its own usage
    // error, or printed its help, would leave the others waiting for it.
    if (rank == 0) fprintf(stderr, "payload-mpi: %s; nothing was read\n", error.c_str());
    status = payload::kUsageError;
  } else {
    status = RunRank(rank, ranks, argc, argv);
  }
  // Together: a launcher that sees one rank end with a status other than
  // 0 kills the others, which would then end by its signal, not with the
  // status every rank is to exit with.
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return status;
}
