// How the process meets the signals and limits that can end it mid-run.
//
// SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a file-size
// limit makes a write fail (EPIPE, EFBIG) and the failure is reported as
// any other, with its documented status. SIGINT, SIGTERM, SIGHUP and
// SIGQUIT remove the named temporary file of a manifest write, if one
// exists, take the status line off a terminal, and then end the process by
// the same signal, so that the caller sees how it ended. The handler only
// touches what was set up before it was installed.
//
// Out of memory: the allocation that fails (this code has no exceptions,
// so std::bad_alloc would abort) prints one bare line, without the log
// prefix, whose making could allocate, and ends the process with the
// status that says so: for a check "no check was possible", for a run "the
// manifest was not written", after the named temporary file of a write
// under way is removed, so that the old manifest is all that is left.
#ifndef CLI_SIGNALS_H_
#define CLI_SIGNALS_H_

#include <string_view>

namespace payload {

// The signals that end the process and are handled as above.
inline constexpr int kEndingSignals[] = {2 /* SIGINT */, 15 /* SIGTERM */, 1 /* SIGHUP */,
                                         3 /* SIGQUIT */};

// Sets the dispositions above. Call once from main, before any thread
// starts.
void InstallSignalHandling();

// From now on an allocation that fails writes "Cannot check: out of
// memory" on standard error and exits with status 2.
void ExitWhenOutOfMemoryDuringCheck();

// From now on an allocation that fails writes "Error writing <path> ; out
// of memory", the path as base::PathWithBytesShown shows
// `manifest_path`, on standard error and exits with `status` (a run's
// "not written"). Call before any thread starts.
void ExitWhenOutOfMemoryDuringRun(std::string_view manifest_path, int status = 0);

}  // namespace payload

#endif  // CLI_SIGNALS_H_
