// payload-mpi: payload on the ranks of an MPI job, for trees on a file
// system that many machines mount at the same path. Rank 0 does what
// payload does (walks, decides, merges, writes the manifest or the report
// and every log line); the other ranks read and hash the files it hands
// them in batches. The result is byte for byte what `payload -j 1` gives.
//
// Exit status, the same on every rank: a run exits 0 when the manifest was
// written in full and 1 when it was not (an MPI launcher takes any status
// but 0 for a failed job, so a run's own 1 for success cannot be kept); a
// check exits as payload --check does; a command line that is refused
// exits 2.
#include <errno.h>
#include <mpi.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/display_text.h"
#include "base/exit_callback_scope.h"
#include "mpi/mpi_lanes.h"
#include "mpi/rank_binding.h"
#include "mpi/rank_server.h"
#include "mpi/same_command_line.h"
#include "mpi/same_tree.h"
#include "files/mapped_read.h"
#include "files/path.h"
#include "engine/hash_tree.h"
#include "manifest/manifest_text.h"
#include "cli/build_payload.h"
#include "cli/check.h"
#include "cli/check_parts.h"
#include "cli/exclude_options.h"
#include "cli/manifest_path.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/root.h"
#include "cli/signals.h"

namespace {

constexpr const char kUsageHead[] =
    "Usage: mpirun -np N payload-mpi [-C DIR] [-m FILE] [-j T] [-x] [--exclude=PATTERN]...\n"
    "       mpirun -np N payload-mpi --check [-C DIR] [-m FILE] [-j T] [-q] [-z] [-x]\n"
    "                       [--exclude=PATTERN]... [PATH...]\n"
    "       payload-mpi --help | --version\n"
    "The work of payload on the N ranks of an MPI job, T threads in each: rank 0\n"
    "walks the tree and alone writes the manifest, the report and every log line,\n"
    "the same as payload -j 1 gives; the other ranks hash the files it hands them.\n"
    "Every rank must see the tree at the same path. Without --check, exits 0 when\n"
    "the manifest was written in full and 1 otherwise. With --check, exits 0 when\n"
    "the files match, 1 when they differ and 2 when no check was possible. A\n"
    "command line that is not understood exits 2. Every rank exits with rank 0's\n"
    "status.\n";

constexpr int kWritten = 0;
constexpr int kNotWritten = 1;

// What one rank does; every decision to stop early is one all ranks take
// alike, from the same command line or from a collective answer.
int RunRank(int rank, int ranks, int argc, char** argv) {
  const bool speaks = rank == 0;
  payload::Options options;
  std::string error;
  // A refusal is every rank's, from the same command line; rank 0 alone
  // says why.
  auto refuse = [speaks](const std::string& line) {
    if (speaks) fprintf(stderr, "payload-mpi: %s\nTry 'payload-mpi --help'.\n", line.c_str());
    return payload::kUsageError;
  };
  if (!payload::ParseOptions(argc, argv, &options, &error)) return refuse(error);
  if (options.command == payload::Command::kHelp) {
    if (speaks) {
      fputs(kUsageHead, stdout);
      fputs(payload::OptionsText(), stdout);
    }
    return 0;
  }
  if (options.command == payload::Command::kVersion) {
    if (speaks) fputs("payload-mpi " PAYLOAD_VERSION "\n", stdout);
    return 0;
  }
  const bool check = options.command == payload::Command::kCheck;
  const int cannot = check ? payload::kCheckFailed : kNotWritten;
  // Only rank 0 walks the tree and writes or reads the manifest, so what
  // the command line names beyond the directory (excludes, the manifest,
  // parts of a check) is looked at there alone: a file that one host lacks
  // must not make one rank refuse while the others go on. Every rank
  // enters the directory; another rank's failure there means it does not
  // see the tree, which the check of the tree below reports.
  walk::ExcludeRules excludes;
  files::FsPath manifest_path;  // -m -: empty, for rank 0's standard output or input
  std::vector<std::string> parts;
  int entry_error = 0;
  if (speaks && payload::LoadExcludes(options, &excludes, &error)) {
    if (options.manifest_on_stream) {
      if (!check && isatty(STDOUT_FILENO) == 1) {
        error = "standard output is a terminal; -m - writes the manifest to a pipe or a file";
      }
    } else {
      manifest_path = payload::ManifestPathFor(options);
      if (manifest_path.is_empty()) {
        error = "the directory it was started in is unknown, so -m cannot find " +
                base::PathWithBytesShown(options.manifest);
      }
    }
  }
  if (error.empty() && !options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    entry_error = errno;
    // Rank 0's own failure to enter it is a usage error, as in payload.
    error = "cannot enter the directory " + base::PathWithBytesShown(options.directory) + ": " +
            strerror(entry_error);
  }
  if (speaks && error.empty()) payload::CheckParts(options.check_parts, &parts, &error);
  int refused = speaks && !error.empty() ? 1 : 0;
  MPI_Bcast(&refused, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (refused) return refuse(error);
  error.clear();

  const files::FsPath root = payload::ResolveRoot(files::FsPath(files::kCurrentDirText));
  const std::string shown_root = base::PathWithBytesShown(root.WithoutTrailingSeparators().text());
  if (!payload::mpi::EveryRankSeesTheTree(shown_root, entry_error, &error)) {
    if (speaks) fprintf(stderr, "payload-mpi: %s; nothing was read\n", error.c_str());
    return cannot;
  }

  const unsigned jobs = payload::JobsFor(options.jobs);
  // -j threads on as many processors, whatever core the launcher chose.
  payload::mpi::WidenBindingFor(jobs);
  if (!speaks) {
    return payload::mpi::ServeBatches(root, check ? nullptr : &payload::AppendRecordText, jobs);
  }

  // Two lanes to each rank for each of its threads: one batch in its
  // hands, the next on its way.
  payload::mpi::MpiLanes lanes(ranks, 2 * jobs);
  int status = cannot;
  if (!check) {
    // Before the lanes' thread starts, as it must be.
    payload::ExitWhenOutOfMemoryDuringRun(
        options.manifest_on_stream ? payload::kStandardOutputName : manifest_path.text(),
        kNotWritten);
  }
  if (ranks > 1 && !lanes.Start()) {
    fprintf(stderr, "payload-mpi: could not start the thread that talks to the other ranks\n");
    payload::mpi::EndServing(ranks, status);
    return status;
  }
  const std::unique_ptr<payload::ProgressLine> progress = payload::MakeTerminalProgress();
  const payload::HashTreeOptions hash_options{.jobs = jobs,
                                              .progress = progress.get(),
                                              .remote = ranks > 1 ? &lanes : nullptr,
                                              .excludes = &excludes,
                                              .one_file_system = options.one_file_system};
  if (check) {
    const payload::CheckRequest request =
        payload::CheckRequestFor(options, manifest_path, std::move(parts));
    status = payload::CheckTree(request, root, hash_options);
  } else {
    payload::RunTally tally;
    const bool written = payload::BuildPayload(manifest_path, root, hash_options, &tally);
    if (progress != nullptr && written) {
      progress->ShowRunSummary(tally.files_recorded, tally.unreadable_entries);
    }
    status = written ? kWritten : kNotWritten;
  }
  fflush(stdout);
  // This thread talks MPI from here on: the lanes' thread is ended first.
  lanes.Stop();
  payload::mpi::EndServing(ranks, status);
  return status;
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
