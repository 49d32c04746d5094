// Whether a debugger traces this process. The answer is asked of the kernel
// on the first call and kept for the life of the process; a query that fails
// counts as "no debugger". Safe from any thread, without a lock: threads
// racing on the first call may each ask the kernel, and get the same answer.
#ifndef LOGGING_DEBUGGER_H_
#define LOGGING_DEBUGGER_H_

namespace logging {

bool IsDebuggerAttached();

// Per platform (debugger_<platform>.cc): asks the kernel now, uncached.
// False when the question cannot be answered.
bool QueryDebuggerAttached();

}  // namespace logging

#endif  // LOGGING_DEBUGGER_H_
