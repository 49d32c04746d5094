// Test helper: collects what is written to standard error (descriptor 2)
// while it lives, for tests that look at the log lines code under test
// writes. Header-only, like read_fd_for_testing.h, so that every test
// binary can use it without linking anything more.
#ifndef LOGGING_STDERR_CAPTURE_FOR_TESTING_H_
#define LOGGING_STDERR_CAPTURE_FOR_TESTING_H_

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "logging/read_fd_for_testing.h"

namespace logging {

class StderrCaptureForTesting {
 public:
  StderrCaptureForTesting() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    FILE* file = tmpfile();
    if (file != nullptr) {
      file_ = dup(fileno(file));
      fclose(file);
    }
    if (file_ >= 0) dup2(file_, STDERR_FILENO);
  }
  StderrCaptureForTesting(const StderrCaptureForTesting&) = delete;
  StderrCaptureForTesting& operator=(const StderrCaptureForTesting&) = delete;
  ~StderrCaptureForTesting() { Stop(); }

  // Puts standard error back and returns all that was written meanwhile;
  // later calls return the same text.
  const std::string& Stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      if (file_ >= 0) {
        text_ = ReadFdForTesting(file_);
        close(file_);
        file_ = -1;
      }
    }
    return text_;
  }

  // Stop, then the message of each log line: what follows the prefix's
  // ")] ", without the line feed ("no prefix: " and the line for a line
  // that has none).
  std::vector<std::string> StopMessages() {
    const std::string& text = Stop();
    std::vector<std::string> messages;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const size_t prefix_end = line.find(")] ");
      messages.push_back(prefix_end == std::string::npos ? "no prefix: " + line
                                                         : line.substr(prefix_end + 3));
      start = end + 1;
    }
    return messages;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

}  // namespace logging

#endif  // LOGGING_STDERR_CAPTURE_FOR_TESTING_H_
