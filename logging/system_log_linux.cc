// The system log on Linux is syslog(3). There are no bundles: the program's
// name (the last component of the name it was started under, as
// program_invocation_short_name holds it) plays the part of the bundle
// identifier and becomes the syslog identity, so `journalctl -t payload`
// finds the tool's lines. The record's
// level number is the syslog priority (the numbers agree: 6 info, 4 warning,
// 3 error, 2 critical). syslog has no per-entry reader, so ReadUID stops
// here. The connection is opened and closed for each line, as the portable
// rule expects.

#include <errno.h>
#include <syslog.h>

#include <charconv>

#include "logging/system_log.h"

namespace logging {

std::string MainBundleIdentifier() {
  const char* name = program_invocation_short_name;
  return name != nullptr ? std::string(name) : std::string();
}

void DeliverSystemLogRecord(const std::string& facility, const SystemLogRecord& record) {
  int priority = LOG_ERR;
  std::from_chars(record.level.data(), record.level.data() + record.level.size(), priority);
  // The identity must stay valid until closelog; `facility` outlives both.
  openlog(facility.c_str(), LOG_NDELAY, LOG_USER);
  // The message is data, never a format.
  syslog(priority, "%s", record.message.c_str());
  closelog();
}

}  // namespace logging
