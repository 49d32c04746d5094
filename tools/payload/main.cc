// payload: hashes every file below a directory and writes the manifest, or
// (--check) compares the tree with one. The command line is read whole
// before anything is done (options.h); a line that is not understood exits
// kUsageError with nothing entered, walked or written. Exit status of a
// run: 1 when the manifest was written in full, 0 otherwise (callers rely
// on 1 meaning success); of a check: as check.h says.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/display_text.h"
#include "base/exit_callback_scope.h"
#include "crypto/sha256_batch.h"
#include "files/file_ops.h"
#include "files/mapped_read.h"
#include "files/path.h"
#include "engine/hash_tree.h"
#include "manifest/manifest.h"
#include "cli/build_payload.h"
#include "cli/check.h"
#include "cli/manifest_path.h"
#include "cli/exclude_options.h"
#include "cli/check_parts.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/root.h"
#include "cli/signals.h"

namespace {

// One line that says what was wrong, then where to read more, as GNU
// tools do: the whole usage would bury the line that matters.
int RefuseUsage(const std::string& line) {
  fprintf(stderr, "payload: %s\n%s\n", line.c_str(), payload::kTryHelp);
  return payload::kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  base::ExitCallbackScope exit_scope;
  // Before any thread can start, so that every mapped read is guarded.
  files::InstallMappedReadGuard();
  payload::InstallSignalHandling();

  payload::Options options;
  std::string error;
  if (!payload::ParseOptions(argc, argv, &options, &error)) return RefuseUsage(error);
  if (options.command == payload::Command::kHelp) {
    fputs(payload::UsageText(), stdout);
    return 0;
  }
  if (options.command == payload::Command::kVersion) {
    fputs("payload " PAYLOAD_VERSION "\n", stdout);
    fprintf(stdout, "SHA-256: %s\n", crypto::Sha256EngineName());
    return 0;
  }

  // The exclude files are read where the command was started, like -m.
  walk::ExcludeRules excludes;
  if (!payload::LoadExcludes(options, &excludes, &error)) return RefuseUsage(error);

  const bool check = options.command == payload::Command::kCheck;
  // -m -: an empty path stands for the stream from here on.
  files::FsPath manifest_path;
  if (options.manifest_on_stream) {
    // A manifest is one line of JSON without an end: nothing a terminal
    // should be sent, and it would be lost there.
    if (!check && isatty(STDOUT_FILENO) == 1) {
      return RefuseUsage(
          "standard output is a terminal; -m - writes the manifest to a pipe "
          "or a file");
    }
  } else {
    manifest_path = payload::ManifestPathFor(options);
    if (manifest_path.is_empty()) {
      return RefuseUsage("the directory it was started in is unknown, so -m cannot find " +
                         base::PathWithBytesShown(options.manifest));
    }
  }
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    const int failure = errno;
    return RefuseUsage("cannot enter the directory " + base::PathWithBytesShown(options.directory) +
                       ": " + strerror(failure));
  }
  // The parts are paths below the directory worked in, so they are judged
  // once it is entered.
  std::vector<std::string> parts;
  if (!payload::CheckParts(options.check_parts, &parts, &error)) return RefuseUsage(error);

  // The status line is made here and only here, for a run and a check
  // alike: null unless standard error is a terminal, and silent until the
  // walk begins, so a command that does not walk shows nothing of it.
  const std::unique_ptr<payload::ProgressLine> progress = payload::MakeTerminalProgress();
  const payload::HashTreeOptions hash_options{.jobs = payload::JobsFor(options.jobs),
                                              .progress = progress.get(),
                                              .excludes = &excludes,
                                              .one_file_system = options.one_file_system};
  const files::FsPath root = payload::ResolveRoot(files::FsPath(files::kCurrentDirText));

  if (check) {
    // The status line ends before the report starts, so the two never mix.
    const payload::CheckRequest request =
        payload::CheckRequestFor(options, manifest_path, std::move(parts));
    return payload::CheckTree(request, root, hash_options);
  }
  // From here on a failed allocation is a manifest not written, not an
  // abort.
  payload::ExitWhenOutOfMemoryDuringRun(options.manifest_on_stream ? payload::kStandardOutputName
                                                                   : manifest_path.text());
  payload::RunTally tally;
  const bool written = payload::BuildPayload(manifest_path, root, hash_options, &tally);
  // A run that wrote nothing has said why in its log lines; a summary of
  // files "recorded" would contradict them.
  if (progress != nullptr && written) {
    progress->ShowRunSummary(tally.files_recorded, tally.unreadable_entries);
  }
  return written ? 1 : 0;
}
