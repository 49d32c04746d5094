// The cache of the debugger test: one value, "unknown", "attached" or "not
// attached", so that a reader sees either no answer or the whole answer.
// Threads racing on the first call each ask the kernel and store the same
// answer; a relaxed atomic is enough because nothing else is published with
// it. Constant-initialised, so no start-up code runs; once the state is
// known it stays known.

#include "logging/debugger.h"

#include <atomic>
#include <cstdint>

#include "logging/debugger_test_helper.h"

namespace logging {
namespace {

enum DebuggerState : int8_t { kUnknown, kAttached, kNotAttached };

constinit std::atomic<int8_t> debugger_state{kUnknown};
using Query = bool (*)();
constinit std::atomic<Query> query_for_testing{nullptr};

}  // namespace

bool IsDebuggerAttached() {
  const int8_t known = debugger_state.load(std::memory_order_relaxed);
  if (known != kUnknown) return known == kAttached;
  const Query query = query_for_testing.load(std::memory_order_relaxed);
  const bool attached = query != nullptr ? query() : QueryDebuggerAttached();
  debugger_state.store(attached ? kAttached : kNotAttached, std::memory_order_relaxed);
  return attached;
}

void SetDebuggerQueryForTesting(bool (*query)()) {
  query_for_testing.store(query, std::memory_order_relaxed);
}

void ResetDebuggerCacheForTesting() { debugger_state.store(kUnknown, std::memory_order_relaxed); }

}  // namespace logging
