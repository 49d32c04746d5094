// The system-log sink of the log line: the rule that decides, line by line,
// whether a finished line also goes to the system log, the record that is
// sent, and the send. Building the record is pure; only the delivery (and the
// lookup of the program's bundle identifier) is per platform, in
// system_log_<platform>.cc. Nothing is cached between lines and no result of
// the delivery is checked.
#ifndef LOGGING_SYSTEM_LOG_H_
#define LOGGING_SYSTEM_LOG_H_

#include <string>

#include "logging/log_line.h"

namespace logging {

inline constexpr char kDefaultSystemLogFacility[] = "com.apple.console";

// One message for the system log, keyed as the system log keys it.
struct SystemLogRecord {
  static constexpr char kReadUidKey[] = "ReadUID";  // who may read the entry
  static constexpr char kLevelKey[] = "Level";
  static constexpr char kMessageKey[] = "Message";

  std::string read_uid;  // effective user id, "%d"
  std::string level;     // from kSystemLogLevels
  std::string message;   // the finished line, trailing newline included
};

// True when standard error cannot be examined, or is the null device (or
// "/dev/null" cannot be examined or is not a character device while standard
// error is one). A regular file, a pipe or a terminal gets standard error
// only. Examines both anew on every call.
bool ShouldSendToSystemLog();

// `bundle_identifier` when non-empty, else kDefaultSystemLogFacility.
std::string SystemLogFacility(const std::string& bundle_identifier);

// The record for one finished line. REQUIRES: a valid severity.
SystemLogRecord MakeSystemLogRecord(LogSeverity severity, int effective_uid,
                                    const std::string& finished_text);

// Builds the record for `finished_text` and delivers it under the facility,
// opening and closing the client for this one line.
void SendToSystemLog(LogSeverity severity, const std::string& finished_text);

// Per platform (system_log_<platform>.cc).
// The identifier of the program's main bundle; where there are no bundles,
// the program's name. Empty when there is neither.
std::string MainBundleIdentifier();
// Hands the record to the platform's system log; failures are not reported.
void DeliverSystemLogRecord(const std::string& facility, const SystemLogRecord& record);

}  // namespace logging

#endif  // LOGGING_SYSTEM_LOG_H_
