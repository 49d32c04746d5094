// payload: hashes every file below a directory and writes the manifest, or
// (--check) compares the tree with one. The command line is read whole
// before anything is done (cli/startup.h); a line that is not understood
// exits kUsageError with nothing walked or written. Exit status of a run:
// 1 when the manifest was written in full, 0 otherwise (callers rely on 1
// meaning success); of a check: as cli/check.h says.
#include <memory>
#include <string>

#include "base/exit_callback_scope.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/signals.h"
#include "cli/startup.h"
#include "files/mapped_read.h"

int main(int argc, char** argv) {
  base::ExitCallbackScope exit_scope;
  // Before any thread can start, so that every mapped read is guarded.
  files::InstallMappedReadGuard();
  payload::InstallSignalHandling();

  const payload::Tool tool{.name = "payload",
                           .help = payload::UsageText(),
                           .version = PAYLOAD_VERSION,
                           .default_jobs = 0};
  payload::Options options;
  int status;
  if (!payload::ReadCommandLine(tool, /*speaks=*/true, argc, argv, &options, &status)) {
    return status;
  }
  payload::Job job;
  std::string refusal;
  if (!payload::PrepareJob(options, tool.default_jobs, &job, &refusal)) {
    return payload::RefuseUsage(tool, refusal);
  }
  // The status line is made here and only here, for a run and a check
  // alike: null unless standard error is a terminal, and silent until the
  // walk begins, so a command that does not walk shows nothing of it.
  const std::unique_ptr<payload::ProgressLine> progress = payload::MakeTerminalProgress();
  constexpr payload::RunStatuses kStatuses{.written = 1, .not_written = 0};
  // From here on a failed allocation is a manifest not written, not an
  // abort.
  payload::ExitWhenOutOfMemory(job, kStatuses);
  return payload::DoJob(job, payload::HashOptionsFor(job, progress.get()), progress.get(),
                        kStatuses);
}
