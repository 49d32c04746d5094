// The routing rule and the record are portable; the facility's source (a
// bundle identifier) and the delivery are asked of the platform file. A test
// may swap the delivery to see the record.

#include "logging/system_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "logging/system_log_test_helper.h"

namespace logging {
namespace {

constinit SystemLogDelivery delivery_for_testing = nullptr;

}  // namespace

bool ShouldSendToSystemLog() {
  struct stat err_stat {};
  if (fstat(fileno(stderr), &err_stat) != 0) return true;
  if (!S_ISCHR(err_stat.st_mode)) return false;
  struct stat null_stat {};
  if (stat("/dev/null", &null_stat) != 0) return true;
  if (!S_ISCHR(null_stat.st_mode)) return true;
  return err_stat.st_rdev == null_stat.st_rdev;
}

std::string SystemLogFacility(const std::string& bundle_identifier) {
  if (bundle_identifier.empty()) return kDefaultSystemLogFacility;
  return bundle_identifier;
}

SystemLogRecord MakeSystemLogRecord(LogSeverity severity, int effective_uid,
                                    const std::string& finished_text) {
  char uid[12];  // room for any 32-bit "%d"
  snprintf(uid, sizeof uid, "%d", effective_uid);
  return SystemLogRecord{uid, kSystemLogLevels[severity], finished_text};
}

void SendToSystemLog(LogSeverity severity, const std::string& finished_text) {
  const std::string facility = SystemLogFacility(MainBundleIdentifier());
  const SystemLogRecord record =
      MakeSystemLogRecord(severity, static_cast<int>(geteuid()), finished_text);
  if (delivery_for_testing != nullptr) {
    delivery_for_testing(facility, record);
  } else {
    DeliverSystemLogRecord(facility, record);
  }
}

void SetSystemLogDeliveryForTesting(SystemLogDelivery delivery) { delivery_for_testing = delivery; }

}  // namespace logging
