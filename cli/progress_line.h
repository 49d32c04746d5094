// ProgressLine: the one status line a run or a check draws on a terminal:
// while the tree is listed, "12345 entries found"; while it is hashed, such
// as "1234/50000 files, 1.2 GiB of 3.4 GiB (35%), 850 MiB/s, 3 s left". It
// is redrawn in place at most ten times a second, and erased before every
// log line reaches standard error and at End, so that log lines always
// start at the beginning of a clean line and the terminal is left as it was
// found. After a run, ShowRunSummary leaves one line that stays.
// It writes only to its own descriptor, never to the system log, and it
// decides nothing about whether a terminal is there: MakeTerminalProgress
// does that.
#ifndef CLI_PROGRESS_LINE_H_
#define CLI_PROGRESS_LINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/progress_sink.h"

namespace payload {

// Milliseconds on a clock that never goes back; only differences count.
using MonotonicMillis = uint64_t (*)();

// CLOCK_MONOTONIC_COARSE in milliseconds: answered in user space, without a
// system call, so a sink may read it on every call.
uint64_t CoarseMonotonicMillis();

// A byte count in binary units: "0 B", "1023 B", "1.5 KiB", "12.3 MiB",
// "850 MiB" (one decimal below 100 of a unit, none from there on).
std::string FormatByteSize(uint64_t bytes);

// A span of time: "0.4 s", "9.9 s" (one decimal below ten seconds), "42 s",
// "3 min 05 s", "2 h 07 min"; each cut down, never rounded up.
std::string FormatDuration(uint64_t millis);

// The figures of the status line while files are hashed.
struct ProgressFigures {
  uint64_t files_done = 0;
  uint64_t total_files = 0;
  uint64_t bytes_done = 0;
  uint64_t total_bytes = 0;  // as the walk saw the sizes
  uint64_t bytes_per_second = 0;
};

// The status text while hashing:
//   "<done>/<total> files, <bytes> of <total bytes> (<share>%), <rate>/s, <time> left"
// The share is of the bytes (of the files when there are none to read),
// cut down and at most 100; the time left is the bytes still to read at the
// rate so far, rounded up to a tenth of a second, and is left out (with its
// comma) while the rate is 0.
std::string FormatProgress(const ProgressFigures& figures);

// The status text while listing: "<entries> entries found" ("1 entry found").
std::string FormatListing(uint64_t entries);

// The line left after a run: "<n> files recorded, <bytes>, <m> entries could
// not be read, in <time>" (singular for 1).
std::string FormatRunSummary(uint64_t files_recorded, uint64_t bytes, uint64_t unreadable_entries,
                             uint64_t millis);

// The average rate over `elapsed_millis`; 0 when no time has passed.
uint64_t BytesPerSecond(uint64_t bytes, uint64_t elapsed_millis);

class ProgressLine : public ProgressSink {
 public:
  // The line is first drawn one interval after the first call (the first
  // EntriesFound, or Begin when nothing was found), so a run that ends
  // sooner shows nothing, and then at most once per interval.
  static constexpr uint64_t kRedrawIntervalMillis = 100;

  // Draws on `fd` (left open; the caller keeps it valid for the life of the
  // object), taking the time from `clock`. The time a summary gives is
  // counted from here.
  ProgressLine(int fd, MonotonicMillis clock);
  // Ends the line as End does if Begin was not followed by End.
  ~ProgressLine() override;

  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The first call also makes this line the one erased before each log
  // line; End undoes that. REQUIRES: at most one line active at a time.
  void EntriesFound(uint64_t entries) override;
  void Begin(size_t total_files, uint64_t total_bytes) override;
  void BytesRead(uint64_t bytes) override;
  void FileDone(bool hashed) override;
  void End() override;

  // Takes the line off the screen if it is shown; the next redraw brings it
  // back.
  void Erase();

  // After End: writes FormatRunSummary's line, with the bytes read and the
  // time since construction, followed by a line feed.
  void ShowRunSummary(uint64_t files_recorded, uint64_t unreadable_entries);

 private:
  // Redraws when the interval has passed; the common case is one clock
  // reading and one comparison.
  void MaybeRedraw() {
    const uint64_t now = clock_();
    if (now >= next_draw_millis_) Draw(now);
  }
  void Activate(uint64_t now);
  void Draw(uint64_t now);
  void Write(const std::string& text);

  const int fd_;
  const MonotonicMillis clock_;
  const uint64_t start_millis_;
  bool active_ = false;   // from the first call to End
  bool hashing_ = false;  // from Begin on; listing before it
  uint64_t entries_ = 0;
  bool shown_ = false;  // something of the line may be on the screen
  uint64_t begin_millis_ = 0;
  uint64_t next_draw_millis_ = UINT64_MAX;  // no drawing outside Begin..End
  uint64_t total_files_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t files_done_ = 0;
  uint64_t bytes_ = 0;
};

// A ProgressLine on standard error with the coarse clock when standard error
// is a terminal; null otherwise, so that a run piped or redirected to a file
// gets no status text at all.
std::unique_ptr<ProgressLine> MakeTerminalProgress();

}  // namespace payload

#endif  // CLI_PROGRESS_LINE_H_
