// A hook run just before each finished log line is written to standard error
// (never for the system log), so that something drawing on the terminal - a
// status line - can erase it first. One plain function pointer, process-wide,
// set without a lock: set it on the main thread before logging starts.
#ifndef LOGGING_STDERR_HOOK_H_
#define LOGGING_STDERR_HOOK_H_

namespace logging {

// `before_write` must not log (it would run again, without end). Null clears
// the hook.
void SetStderrWriteHook(void (*before_write)());

// Runs the hook when one is set. Called by the log line's emit step.
void RunStderrWriteHook();

}  // namespace logging

#endif  // LOGGING_STDERR_HOOK_H_
