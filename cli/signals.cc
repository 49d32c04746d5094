// The handlers write with write(2) from fixed buffers and call only
// async-signal-safe functions: unlinkat(2) through
// files::RemovePendingTemporaryFile, sigaction(2) and raise(3). Whether
// standard error is a terminal is settled when they are installed.
#include "cli/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "base/display_text.h"
#include "files/file_write.h"

namespace payload {
namespace {

static_assert(kEndingSignals[0] == SIGINT && kEndingSignals[1] == SIGTERM &&
              kEndingSignals[2] == SIGHUP && kEndingSignals[3] == SIGQUIT);

constexpr char kEraseLine[] = "\r\x1b[K";
constexpr char kOutOfMemoryDuringCheck[] = "Cannot check: out of memory\n";
// The check's "no check was possible".
constexpr int kOutOfMemoryDuringCheckStatus = 2;
// A run's "the manifest was not written", unless the caller says otherwise.
constinit std::atomic<int> out_of_memory_during_run_status{0};

constinit std::atomic<bool> stderr_is_terminal{false};
// The run's line, made while memory could still be had and kept for the
// life of the process.
constinit std::atomic<const std::string*> run_out_of_memory_line{nullptr};

void WriteToStderr(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, text, size);
    if (written <= 0) return;
    text += written;
    size -= static_cast<size_t>(written);
  }
}

void EraseStatusLine() {
  // The row holds the status line or nothing: a log line always ends its
  // row. Erasing an empty row changes nothing.
  if (stderr_is_terminal.load()) WriteToStderr(kEraseLine, sizeof(kEraseLine) - 1);
}

void OnEndingSignal(int signal_number) {
  files::RemovePendingTemporaryFile();
  EraseStatusLine();
  // The default action was restored on entry (SA_RESETHAND) and the signal
  // is not blocked here (SA_NODEFER): raising it again ends the process.
  raise(signal_number);
}

// Lets the first thread that runs out of memory end the process alone;
// any other waits for that end, so the line is written once.
void EndAlone() {
  static constinit std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
}

void OnOutOfMemoryDuringCheck() {
  EndAlone();
  EraseStatusLine();
  WriteToStderr(kOutOfMemoryDuringCheck, sizeof(kOutOfMemoryDuringCheck) - 1);
  _exit(kOutOfMemoryDuringCheckStatus);
}

void OnOutOfMemoryDuringRun() {
  EndAlone();
  files::RemovePendingTemporaryFile();
  EraseStatusLine();
  const std::string* line = run_out_of_memory_line.load();
  WriteToStderr(line->data(), line->size());
  _exit(out_of_memory_during_run_status.load());
}

}  // namespace

void InstallSignalHandling() {
  stderr_is_terminal.store(isatty(STDERR_FILENO) == 1);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction ending = {};
  ending.sa_handler = &OnEndingSignal;
  sigemptyset(&ending.sa_mask);
  ending.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (const int signal_number : kEndingSignals) {
    // A signal ignored by whoever started us (nohup, a background job of a
    // shell without job control) stays ignored.
    struct sigaction before;
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &ending, nullptr);
  }
}

void ExitWhenOutOfMemoryDuringCheck() { std::set_new_handler(&OnOutOfMemoryDuringCheck); }

void ExitWhenOutOfMemoryDuringRun(std::string_view manifest_path, int status) {
  out_of_memory_during_run_status.store(status);
  const std::string* line = new std::string(
      "Error writing " + base::PathWithBytesShown(manifest_path) + " ; out of memory\n");
  // No handler can be reading the line replaced: none runs before the
  // first call, and every call comes before the threads start.
  delete run_out_of_memory_line.exchange(line);
  std::set_new_handler(&OnOutOfMemoryDuringRun);
}

}  // namespace payload
