// Test knob: lets a test see the record SendToSystemLog would deliver,
// without a system-log daemon. Not for production code.
#ifndef LOGGING_SYSTEM_LOG_TEST_HELPER_H_
#define LOGGING_SYSTEM_LOG_TEST_HELPER_H_

#include <string>

#include "logging/system_log.h"

namespace logging {

using SystemLogDelivery = void (*)(const std::string& facility, const SystemLogRecord& record);

// Replaces the platform delivery; null restores it. No lock.
void SetSystemLogDeliveryForTesting(SystemLogDelivery delivery);

}  // namespace logging

#endif  // LOGGING_SYSTEM_LOG_TEST_HELPER_H_
