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

#include "base/display_text.h"
#include "base/exit_callback_scope.h"
#include "files/file_ops.h"
#include "files/mapped_read.h"
#include "files/path.h"
#include "hashing/hash_tree.h"
#include "manifest/manifest.h"
#include "tools/payload/build_payload.h"
#include "tools/payload/check.h"
#include "tools/payload/manifest_path.h"
#include "tools/payload/exclude_options.h"
#include "tools/payload/options.h"
#include "tools/payload/progress_line.h"
#include "tools/payload/root.h"
#include "tools/payload/signals.h"

namespace {

int RefuseUsage() {
  fputs(payload::UsageText(), stderr);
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
  if (!payload::ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "payload: %s\n", error.c_str());
    return RefuseUsage();
  }
  if (options.command == payload::Command::kHelp) {
    fputs(payload::UsageText(), stdout);
    return 0;
  }
  if (options.command == payload::Command::kVersion) {
    fputs("payload " PAYLOAD_VERSION "\n", stdout);
    return 0;
  }

  // The exclude files are read where the command was started, like -m.
  walk::ExcludeRules excludes;
  if (!payload::LoadExcludes(options, &excludes, &error)) {
    fprintf(stderr, "payload: %s\n", error.c_str());
    return RefuseUsage();
  }

  const files::FsPath manifest_path = payload::ManifestPathFor(options);
  if (manifest_path.is_empty()) {
    fprintf(stderr, "payload: the directory it was started in is unknown, so -m cannot find %s\n",
            base::PathWithBytesShown(options.manifest).c_str());
    return RefuseUsage();
  }
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    const int failure = errno;
    fprintf(stderr, "payload: cannot enter the directory %s: %s\n",
            base::PathWithBytesShown(options.directory).c_str(), strerror(failure));
    return RefuseUsage();
  }

  // The status line is made here and only here, for a run and a check
  // alike: null unless standard error is a terminal, and silent until the
  // walk begins, so a command that does not walk shows nothing of it.
  const std::unique_ptr<payload::ProgressLine> progress = payload::MakeTerminalProgress();
  const payload::HashTreeOptions hash_options{.jobs = payload::JobsFor(options.jobs),
                                              .progress = progress.get(),
                                              .excludes = &excludes,
                                              .one_file_system = options.one_file_system};
  const files::FsPath root = payload::ResolveRoot(files::FsPath(files::kCurrentDirText));

  if (options.command == payload::Command::kCheck) {
    // The status line ends before the report starts, so the two never mix.
    return payload::CheckTree(manifest_path, root, hash_options, options.quiet ? nullptr : stdout);
  }
  // From here on a failed allocation is a manifest not written, not an
  // abort.
  payload::ExitWhenOutOfMemoryDuringRun(manifest_path.text());
  payload::RunTally tally;
  const bool written = payload::BuildPayload(manifest_path, root, hash_options, &tally);
  // A run that wrote nothing has said why in its log lines; a summary of
  // files "recorded" would contradict them.
  if (progress != nullptr && written) {
    progress->ShowRunSummary(tally.files_recorded, tally.unreadable_entries);
  }
  return written ? 1 : 0;
}
