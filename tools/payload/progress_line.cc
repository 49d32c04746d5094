// How the line is kept whole on the screen:
//
// A draw writes "\r", the text and "\x1b[K" (clear to the end of the line)
// in one write, so a shorter text never leaves the tail of a longer one.
// The text is cut to one column less than the terminal is wide: a line that
// wrapped would leave its first row behind when the next "\r" returns only
// to the start of the last row.
//
// The logging layer calls one plain function just before it writes a
// finished line to standard error. That function erases the line that is
// current ("\r\x1b[K"), so the log line starts in column 0 of an empty row
// and its newline leaves it whole above the next draw. The current line is
// held in a pointer that is constant-initialised, so no static constructor
// runs for it.
#include "tools/payload/progress_line.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "logging/stderr_hook.h"

namespace payload {
namespace {

constexpr char kEraseLine[] = "\r\x1b[K";
constexpr char kClearToEnd[] = "\x1b[K";

constinit ProgressLine* current_line = nullptr;

void EraseCurrentLine() {
  if (current_line != nullptr) current_line->Erase();
}

// Columns of the terminal on `fd`; 0 when it does not say.
size_t TerminalColumns(int fd) {
  struct winsize size = {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

uint64_t CoarseMonotonicMillis() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

std::string FormatByteSize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B",   "KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  constexpr size_t kLastUnit = sizeof(kUnits) / sizeof(kUnits[0]) - 1;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 1023.5 and more would print as "1024"; show it as 1.0 of the next unit.
  while (value >= 1023.5 && unit < kLastUnit) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Below 99.95 the one decimal of "%.1f" still rounds under 100.
  std::snprintf(text, sizeof(text), value < 99.95 ? "%.1f %s" : "%.0f %s",
                value, kUnits[unit]);
  return text;
}

std::string FormatProgress(uint64_t files_done, uint64_t total_files,
                           uint64_t bytes, uint64_t bytes_per_second) {
  std::string text = std::to_string(files_done);
  text += '/';
  text += std::to_string(total_files);
  text += " files, ";
  text += FormatByteSize(bytes);
  text += ", ";
  text += FormatByteSize(bytes_per_second);
  text += "/s";
  return text;
}

uint64_t BytesPerSecond(uint64_t bytes, uint64_t elapsed_millis) {
  if (elapsed_millis == 0) return 0;
  // Split so that bytes * 1000 cannot overflow.
  const uint64_t whole = bytes / elapsed_millis;
  const uint64_t rest = bytes % elapsed_millis;
  return whole * 1000u + rest * 1000u / elapsed_millis;
}

ProgressLine::ProgressLine(int fd, MonotonicMillis clock)
    : fd_(fd), clock_(clock) {}

ProgressLine::~ProgressLine() {
  if (active_) End();
}

void ProgressLine::EntriesFound(uint64_t /*entries*/) {}

void ProgressLine::Begin(size_t total_files, uint64_t /*total_bytes*/) {
  active_ = true;
  total_files_ = total_files;
  files_done_ = 0;
  bytes_ = 0;
  begin_millis_ = clock_();
  next_draw_millis_ = begin_millis_ + kRedrawIntervalMillis;
  current_line = this;
  logging::SetStderrWriteHook(&EraseCurrentLine);
}

void ProgressLine::BytesRead(uint64_t bytes) {
  bytes_ += bytes;
  MaybeRedraw();
}

void ProgressLine::FileDone(bool /*hashed*/) {
  ++files_done_;
  MaybeRedraw();
}

void ProgressLine::End() {
  if (!active_) return;
  Erase();
  active_ = false;
  next_draw_millis_ = UINT64_MAX;
  if (current_line == this) {
    logging::SetStderrWriteHook(nullptr);
    current_line = nullptr;
  }
}

void ProgressLine::Erase() {
  if (!shown_) return;
  Write(kEraseLine);
  shown_ = false;
}

void ProgressLine::Draw(uint64_t now) {
  next_draw_millis_ = now + kRedrawIntervalMillis;
  std::string text = FormatProgress(files_done_, total_files_, bytes_,
                                    BytesPerSecond(bytes_, now - begin_millis_));
  const size_t columns = TerminalColumns(fd_);
  if (columns > 0 && text.size() >= columns) text.resize(columns - 1);
  Write('\r' + text + kClearToEnd);
  shown_ = true;
}

void ProgressLine::Write(const std::string& text) {
  // The line is a courtesy: a terminal that refuses it costs the run
  // nothing, so a failed write is dropped, not reported.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

std::unique_ptr<ProgressSink> MakeTerminalProgress() {
  if (!isatty(STDERR_FILENO)) return nullptr;
  return std::make_unique<ProgressLine>(STDERR_FILENO, &CoarseMonotonicMillis);
}

}  // namespace payload
