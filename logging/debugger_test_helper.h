// Test knobs for the debugger-test cache. Not for production code.
#ifndef LOGGING_DEBUGGER_TEST_HELPER_H_
#define LOGGING_DEBUGGER_TEST_HELPER_H_

namespace logging {

// Replaces the kernel query used on the next uncached call; null restores
// it.
void SetDebuggerQueryForTesting(bool (*query)());
// Forgets the cached answer, as at process start.
void ResetDebuggerCacheForTesting();

}  // namespace logging

#endif  // LOGGING_DEBUGGER_TEST_HELPER_H_
