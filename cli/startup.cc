// The order of PrepareJob is what makes a relative path mean what the
// user meant: the exclude files and -m are taken from the directory the
// command was started in, so they are read and made absolute before -C is
// entered, and the parts of a check are paths below the directory worked
// in, so they are judged after it.
#include "cli/startup.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/display_text.h"
#include "cli/build_payload.h"
#include "cli/check.h"
#include "cli/check_parts.h"
#include "cli/exclude_options.h"
#include "cli/manifest_path.h"
#include "cli/root.h"
#include "cli/signals.h"
#include "cli/thread_count.h"
#include "crypto/sha256_batch.h"
#include "manifest/manifest.h"

namespace payload {
namespace {

// Sets the one line of a refusal; false, for the caller to return. The
// message's fixed text comes first, the argument after it.
bool UsageError(std::string* refusal, const char* message, std::string_view argument) {
  *refusal = message;
  *refusal += base::PathWithBytesShown(argument);
  return false;
}

// -m - hands the manifest over a stream: never a terminal. A run's
// manifest is one line of JSON without an end, which would be lost there;
// a check would sit waiting for a manifest to be typed in.
bool StreamIsNoTerminal(const Options& options, std::string* refusal) {
  if (!options.manifest_on_stream) return true;
  if (options.command == Command::kCheck) {
    if (isatty(STDIN_FILENO) != 1) return true;
    return UsageError(
        refusal, "standard input is a terminal; -m - reads the manifest from a pipe or a file", "");
  }
  if (isatty(STDOUT_FILENO) != 1) return true;
  return UsageError(
      refusal, "standard output is a terminal; -m - writes the manifest to a pipe or a file", "");
}

// The manifest's path, made absolute from the directory the command was
// started in; empty for -m -.
bool FindManifest(const Options& options, files::FsPath* manifest_path, std::string* refusal) {
  if (options.manifest_on_stream) return true;
  *manifest_path = ManifestPathFor(options);
  if (!manifest_path->is_empty()) return true;
  return UsageError(refusal, "the directory it was started in is unknown, so -m cannot find ",
                    options.manifest);
}

bool Enter(const Options& options, std::string* refusal) {
  const int failure = EnterDirectory(options);
  if (failure == 0) return true;
  UsageError(refusal, "cannot enter the directory ", options.directory);
  *refusal += std::string(": ") + strerror(failure);
  return false;
}

}  // namespace

int RefuseUsage(const Tool& tool, const std::string& line) {
  fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool.name, line.c_str(), tool.name);
  return kUsageError;
}

bool ReadCommandLine(const Tool& tool, bool speaks, int argc, char* const* argv, Options* options,
                     int* status) {
  std::string error;
  if (!ParseOptions(argc, argv, options, &error)) {
    *status = kUsageError;
    if (speaks) RefuseUsage(tool, error);
    return false;
  }
  if (options->command != Command::kHelp && options->command != Command::kVersion) return true;
  *status = 0;
  if (speaks && options->command == Command::kHelp) fputs(tool.help.c_str(), stdout);
  if (speaks && options->command == Command::kVersion) {
    // The engine this processor gets, on a line of its own: the same
    // roots come from every engine, at different speeds.
    printf("%s %s\nSHA-256: %s\n", tool.name, tool.version, crypto::Sha256EngineName());
  }
  return false;
}

Threads ThreadsFor(const Options& options, unsigned default_jobs) {
  const unsigned jobs = options.jobs_given ? options.jobs : default_jobs;
  if (jobs != 0) return Threads{.count = jobs, .by_default = !options.jobs_given};
  return Threads{.count = ThreadsForThisProcess(), .by_default = true};
}

bool PrepareJob(const Options& options, unsigned default_jobs, Job* job, std::string* refusal) {
  job->options = options;
  job->threads = ThreadsFor(options, default_jobs);
  if (!LoadExcludes(options, &job->excludes, refusal) || !StreamIsNoTerminal(options, refusal) ||
      !FindManifest(options, &job->manifest_path, refusal) || !Enter(options, refusal) ||
      !CheckParts(options.check_parts, &job->parts, refusal)) {
    return false;
  }
  job->root = WorkingRoot();
  return true;
}

int EnterDirectory(const Options& options) {
  if (options.directory.empty() || chdir(options.directory.c_str()) == 0) return 0;
  return errno;
}

files::FsPath WorkingRoot() { return ResolveRoot(files::FsPath(files::kCurrentDirText)); }

HashTreeOptions HashOptionsFor(const Job& job, ProgressSink* progress) {
  return HashTreeOptions{.jobs = job.threads.count,
                         .warn_when_fewer_start = !job.threads.by_default,
                         .progress = progress,
                         .excludes = &job.excludes,
                         .one_file_system = job.options.one_file_system};
}

void ExitWhenOutOfMemory(const Job& job, RunStatuses statuses) {
  if (job.is_check()) return;
  ExitWhenOutOfMemoryDuringRun(
      job.options.manifest_on_stream ? kStandardOutputName : job.manifest_path.text(),
      statuses.not_written);
}

int DoJob(const Job& job, const HashTreeOptions& hash_options, ProgressLine* progress,
          RunStatuses statuses) {
  if (job.is_check()) {
    // The status line ends before the report starts, so the two never mix.
    return CheckTree(CheckRequestFor(job.options, job.manifest_path, job.parts), job.root,
                     hash_options);
  }
  RunTally tally;
  const bool written = BuildPayload(job.manifest_path, job.root, hash_options, &tally);
  // A run that wrote nothing has said why in its log lines; a summary of
  // files "recorded" would contradict them.
  if (progress != nullptr && written) {
    progress->ShowRunSummary(tally.files_recorded, tally.unreadable_entries);
  }
  return written ? statuses.written : statuses.not_written;
}

}  // namespace payload
