// LogLine: one log statement. It builds the whole line in memory - a fixed
// prefix "[MMDD/HHMMSS.uuuuuu:SEVERITY:base(line)] ", the message the
// statement appends, a newline - and when it ends hands the finished text to
// standard error, and also to the system log when standard error is the null
// device or cannot be examined. FATAL lines carry a stack dump (unless a
// debugger is attached) and end the process.
//
// There is no configuration: every severity is written, the prefix always has
// the same fields. Logging takes no lock and reports nothing about itself; a
// line that cannot be written is lost without notice.
#ifndef LOGGING_LOG_LINE_H_
#define LOGGING_LOG_LINE_H_

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>

namespace logging {

enum LogSeverity : int32_t { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// Indexed by LogSeverity.
inline constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
// The system log's numeric levels as text: informational, warning, error,
// critical. Indexed by LogSeverity.
inline constexpr const char* kSystemLogLevels[] = {"6", "4", "3", "2"};

// The calendar fields of one clock reading, as the prefix writes them.
struct PrefixTime {
  int32_t month;  // 1-12
  int32_t day;    // 1-31
  int32_t hour;   // 0-23
  int32_t minute;
  int32_t second;
  int32_t microsecond;  // 0-999999
};

// Everything after the last '/' or '\\' of `file`; the whole text when there
// is no separator; "" for a null `file` or one that ends in a separator.
// Points into `file`.
const char* SourceBaseName(const char* file);

// Writes the prefix for the given fields. Pure; the clock is read by the
// LogLine constructor.
// REQUIRES: severity is one of the four LogSeverity values.
void WritePrefix(std::ostream& out, const char* file, int32_t line, LogSeverity severity,
                 const PrefixTime& time);

class LogLine {
 public:
  // REQUIRES: `file` is null or a string of static lifetime (not copied);
  // severity is one of the four LogSeverity values.
  LogLine(const char* file, int32_t line, LogSeverity severity);
  // FATAL: a failed check of `condition_text`. Writes
  // "Check failed: <condition_text>. " after the prefix.
  LogLine(const char* file, int32_t line, const char* condition_text);
  // FATAL: a failed comparison. Takes ownership of `owned_text` (made by
  // MakeCheckOpText), writes "Check failed: <text>" after the prefix and
  // frees it.
  LogLine(const char* file, int32_t line, std::string* owned_text);

  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  // Emits the line. For FATAL it does not return.
  ~LogLine();

  // The statement appends its message here with ordinary insertion.
  std::ostream& stream() { return text_; }

 private:
  void Emit();

  LogSeverity severity_;
  std::ostringstream text_;  // prefix, then the message
  const char* file_;         // as the statement passed it; not owned
  int32_t line_;
};

}  // namespace logging

// The log statement:  LOG(ERROR) << "Could not read " << path;
// A single expression, so it is safe as the body of an unbraced if/else.
#define LOG(severity) ::logging::LogLine(__FILE__, __LINE__, ::logging::severity).stream()

#endif  // LOGGING_LOG_LINE_H_
