// payload: run in a directory, fingerprints every file below it and writes
// the manifest "payload.json" there. Exit status 1 when the manifest was
// written in full, 0 otherwise (callers rely on 1 meaning success).
//
// Any argument asks for something other than a run, so no manifest is
// written: each known one is a row of kCommands; anything else is refused
// with the usage.
#include <cstdio>
#include <cstring>
#include <memory>

#include "files/file_ops.h"
#include "files/path.h"
#include "manifest/manifest.h"
#include "tools/payload/build_payload.h"
#include "tools/payload/check.h"
#include "base/exit_callback_scope.h"
#include "base/display_text.h"
#include "tools/payload/progress_line.h"
#include "tools/payload/signals.h"

namespace {

int Run(payload::ProgressSink* progress) {
  const files::FsPath output_path(payload::kManifestFileName);
  const files::FsPath root(files::kCurrentDirText);
  return payload::BuildPayload(output_path, root, progress) ? 1 : 0;
}

int PrintUsageToStdout(payload::ProgressSink* progress);
int PrintVersion(payload::ProgressSink* progress);

struct Command {
  const char* argument;
  const char* help;
  // `progress` is the process's one status line, for a command that hashes.
  int (*run)(payload::ProgressSink* progress);
};

constexpr Command kCommands[] = {
    {"--check",
     "compare the files with payload.json, writing nothing;\n"
     "              exit 0: they match, 1: they differ, 2: no check was possible",
     payload::RunCheck},
    {"--help", "print this help and exit", PrintUsageToStdout},
    {"--version", "print the version and exit", PrintVersion},
};

void PrintUsage(FILE* stream) {
  fputs("Usage: payload [option]\n"
        "Without an option, hashes every file below the current directory and\n"
        "writes the manifest payload.json there; exits with 1 when the manifest\n"
        "was written in full and 0 otherwise. With an option, the manifest is\n"
        "left alone:\n",
        stream);
  for (const Command& command : kCommands) {
    fprintf(stream, "  %-12s%s\n", command.argument, command.help);
  }
}

int PrintUsageToStdout(payload::ProgressSink*) {
  PrintUsage(stdout);
  return 0;
}

int PrintVersion(payload::ProgressSink*) {
  fputs("payload " PAYLOAD_VERSION "\n", stdout);
  return 0;
}

const Command* FindCommand(const char* argument) {
  for (const Command& command : kCommands) {
    if (strcmp(argument, command.argument) == 0) return &command;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  base::ExitCallbackScope exit_scope;
  // Before any thread can start, so that every mapped read is guarded.
  files::InstallMappedReadGuard();
  payload::InstallSignalHandling();
  // The status line is made here and only here, for a run and a check
  // alike: null unless standard error is a terminal, and silent until
  // hashing begins, so a command that does not hash shows nothing of it.
  const std::unique_ptr<payload::ProgressSink> progress = payload::MakeTerminalProgress();
  if (argc <= 1) return Run(progress.get());
  const Command* command = FindCommand(argv[1]);
  if (command != nullptr && argc == 2) return command->run(progress.get());
  // The first argument that is not understood: unknown, or one too many.
  const char* unknown = command == nullptr ? argv[1] : argv[2];
  fprintf(stderr, "unknown argument: %s\n", base::PathWithBytesShown(unknown).c_str());
  PrintUsage(stderr);
  // No manifest was written.
  return 0;
}
