// ProgressLine: the one status line a run draws on a terminal while it
// hashes the tree, such as "1234/50000 files, 1.2 GiB, 850 MiB/s". It is
// redrawn in place at most ten times a second, and erased before every log
// line reaches standard error and at End, so that log lines always start at
// the beginning of a clean line and the terminal is left as it was found.
// It writes only to its own descriptor, never to the system log, and it
// decides nothing about whether a terminal is there: MakeTerminalProgress
// does that.
#ifndef TOOLS_PAYLOAD_PROGRESS_LINE_H_
#define TOOLS_PAYLOAD_PROGRESS_LINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hashing/progress_sink.h"

namespace payload {

// Milliseconds on a clock that never goes back; only differences count.
using MonotonicMillis = uint64_t (*)();

// CLOCK_MONOTONIC_COARSE in milliseconds: answered in user space, without a
// system call, so a sink may read it on every call.
uint64_t CoarseMonotonicMillis();

// A byte count in binary units: "0 B", "1023 B", "1.5 KiB", "12.3 MiB",
// "850 MiB" (one decimal below 100 of a unit, none from there on).
std::string FormatByteSize(uint64_t bytes);

// The status text: "<done>/<total> files, <bytes>, <rate>/s".
std::string FormatProgress(uint64_t files_done, uint64_t total_files,
                           uint64_t bytes, uint64_t bytes_per_second);

// The average rate over `elapsed_millis`; 0 when no time has passed.
uint64_t BytesPerSecond(uint64_t bytes, uint64_t elapsed_millis);

class ProgressLine : public ProgressSink {
 public:
  // The line is first drawn one interval after Begin, so a run that ends
  // sooner shows nothing, and then at most once per interval.
  static constexpr uint64_t kRedrawIntervalMillis = 100;

  // Draws on `fd` (left open; the caller keeps it valid for the life of the
  // object), taking the time from `clock`.
  ProgressLine(int fd, MonotonicMillis clock);
  // Ends the line as End does if Begin was not followed by End.
  ~ProgressLine() override;

  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Begin also makes this line the one erased before each log line; End
  // undoes that. REQUIRES: at most one line between Begin and End at a time.
  void EntriesFound(uint64_t entries) override;
  void Begin(size_t total_files, uint64_t total_bytes) override;
  void BytesRead(uint64_t bytes) override;
  void FileDone(bool hashed) override;
  void End() override;

  // Takes the line off the screen if it is shown; the next redraw brings it
  // back.
  void Erase();

 private:
  // Redraws when the interval has passed; the common case is one clock
  // reading and one comparison.
  void MaybeRedraw() {
    const uint64_t now = clock_();
    if (now >= next_draw_millis_) Draw(now);
  }
  void Draw(uint64_t now);
  void Write(const std::string& text);

  const int fd_;
  const MonotonicMillis clock_;
  bool active_ = false;  // between Begin and End
  bool shown_ = false;   // something of the line may be on the screen
  uint64_t begin_millis_ = 0;
  uint64_t next_draw_millis_ = UINT64_MAX;  // no drawing outside Begin..End
  uint64_t total_files_ = 0;
  uint64_t files_done_ = 0;
  uint64_t bytes_ = 0;
};

// A ProgressLine on standard error with the coarse clock when standard error
// is a terminal; null otherwise, so that a run piped or redirected to a file
// gets no status text at all.
std::unique_ptr<ProgressSink> MakeTerminalProgress();

}  // namespace payload

#endif  // TOOLS_PAYLOAD_PROGRESS_LINE_H_
