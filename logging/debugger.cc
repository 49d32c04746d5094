// The cache of the debugger test. Both flags are constant-initialised, so no
// start-up code runs; once the state is known it stays known.

#include "logging/debugger.h"

#include "logging/debugger_test_helper.h"

namespace logging {
namespace {

constinit bool debugger_state_known = false;
constinit bool debugger_attached = false;
using Query = bool (*)();
constinit Query query_for_testing = nullptr;

}  // namespace

bool IsDebuggerAttached() {
  if (debugger_state_known) return debugger_attached;
  debugger_attached = query_for_testing != nullptr ? query_for_testing()
                                                   : QueryDebuggerAttached();
  debugger_state_known = true;
  return debugger_attached;
}

void SetDebuggerQueryForTesting(bool (*query)()) { query_for_testing = query; }

void ResetDebuggerCacheForTesting() {
  debugger_state_known = false;
  debugger_attached = false;
}

}  // namespace logging
