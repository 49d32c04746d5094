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
#include "cli/progress_line.h"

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
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

std::string FormatByteSize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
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
  std::snprintf(text, sizeof(text), value < 99.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::string FormatDuration(uint64_t millis) {
  char text[48];
  const uint64_t seconds = millis / 1000;
  if (seconds < 10) {
    std::snprintf(text, sizeof(text), "%llu.%llu s", static_cast<unsigned long long>(seconds),
                  static_cast<unsigned long long>(millis % 1000 / 100));
  } else if (seconds < 60) {
    std::snprintf(text, sizeof(text), "%llu s", static_cast<unsigned long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof(text), "%llu min %02llu s",
                  static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof(text), "%llu h %02llu min",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds % 3600 / 60));
  }
  return text;
}

std::string FormatProgress(const ProgressFigures& figures) {
  uint64_t percent = 100;
  if (figures.total_bytes > 0 && figures.bytes_done < figures.total_bytes) {
    // Wide enough that the product cannot overflow.
    percent = static_cast<uint64_t>(static_cast<unsigned __int128>(figures.bytes_done) * 100 /
                                    figures.total_bytes);
  } else if (figures.total_bytes == 0 && figures.files_done < figures.total_files) {
    percent = figures.files_done * 100 / figures.total_files;
  }
  std::string text = std::to_string(figures.files_done);
  text += '/';
  text += std::to_string(figures.total_files);
  text += " files, ";
  text += FormatByteSize(figures.bytes_done);
  text += " of ";
  text += FormatByteSize(figures.total_bytes);
  text += " (";
  text += std::to_string(percent);
  text += "%), ";
  text += FormatByteSize(figures.bytes_per_second);
  text += "/s";
  if (figures.bytes_per_second > 0) {
    const uint64_t left =
        figures.bytes_done >= figures.total_bytes ? 0 : figures.total_bytes - figures.bytes_done;
    // Rounded up to a tenth of a second, so that what is shown is never
    // less than what remains; wide enough that nothing overflows.
    constexpr unsigned __int128 kTenth = 100;
    const unsigned __int128 millis =
        (static_cast<unsigned __int128>(left) * 1000 + figures.bytes_per_second - 1) /
        figures.bytes_per_second;
    const unsigned __int128 rounded = (millis + kTenth - 1) / kTenth * kTenth;
    text += ", ";
    text += FormatDuration(rounded > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rounded));
    text += " left";
  }
  return text;
}

std::string FormatListing(uint64_t entries) {
  return std::to_string(entries) + (entries == 1 ? " entry found" : " entries found");
}

std::string FormatRunSummary(uint64_t files_recorded, uint64_t bytes, uint64_t unreadable_entries,
                             uint64_t millis) {
  std::string text = std::to_string(files_recorded);
  text += files_recorded == 1 ? " file recorded, " : " files recorded, ";
  text += FormatByteSize(bytes);
  text += ", ";
  text += std::to_string(unreadable_entries);
  text += unreadable_entries == 1 ? " entry" : " entries";
  text += " could not be read, in ";
  text += FormatDuration(millis);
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
    : fd_(fd), clock_(clock), start_millis_(clock()) {}

ProgressLine::~ProgressLine() {
  if (active_) End();
}

void ProgressLine::Activate(uint64_t now) {
  active_ = true;
  next_draw_millis_ = now + kRedrawIntervalMillis;
  current_line = this;
  logging::SetStderrWriteHook(&EraseCurrentLine);
}

void ProgressLine::EntriesFound(uint64_t entries) {
  if (hashing_) return;
  entries_ = entries;
  if (!active_) {
    Activate(clock_());
    return;
  }
  MaybeRedraw();
}

void ProgressLine::Begin(size_t total_files, uint64_t total_bytes) {
  const uint64_t now = clock_();
  // A listing line on the screen is replaced at its next redraw; without
  // one, the first draw waits a whole interval.
  if (!active_) Activate(now);
  hashing_ = true;
  total_files_ = total_files;
  total_bytes_ = total_bytes;
  files_done_ = 0;
  bytes_ = 0;
  begin_millis_ = now;
  if (!shown_) next_draw_millis_ = now + kRedrawIntervalMillis;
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
  hashing_ = false;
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

void ProgressLine::ShowRunSummary(uint64_t files_recorded, uint64_t unreadable_entries) {
  Write(FormatRunSummary(files_recorded, bytes_, unreadable_entries, clock_() - start_millis_) +
        '\n');
}

void ProgressLine::Draw(uint64_t now) {
  next_draw_millis_ = now + kRedrawIntervalMillis;
  std::string text =
      hashing_ ? FormatProgress({.files_done = files_done_,
                                 .total_files = total_files_,
                                 .bytes_done = bytes_,
                                 .total_bytes = total_bytes_,
                                 .bytes_per_second = BytesPerSecond(bytes_, now - begin_millis_)})
               : FormatListing(entries_);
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

std::unique_ptr<ProgressLine> MakeTerminalProgress() {
  if (!isatty(STDERR_FILENO)) return nullptr;
  return std::make_unique<ProgressLine>(STDERR_FILENO, &CoarseMonotonicMillis);
}

}  // namespace payload
