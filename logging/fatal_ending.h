// How a FATAL line ends the process, after the line reached its sinks.
#ifndef LOGGING_FATAL_ENDING_H_
#define LOGGING_FATAL_ENDING_H_

#include <string>

namespace logging {

inline constexpr size_t kKeptMessageBytes = 1024;

// Keeps the first bytes of `finished_text` in a local buffer that stays in
// this frame (so a debugger or a core file shows it), then BreakAndExit.
[[noreturn]] void EndFatally(const std::string& finished_text);

// Copies at most size-1 bytes of `text` into `buffer`, stopping early at a
// zero byte, always zero-terminated. REQUIRES: size > 0.
void KeepMessage(const std::string& text, char* buffer, size_t size);

// Executes the processor's breakpoint trap (int3 on x86, brk #0 on arm64):
// with no debugger the process dies of SIGTRAP, no exit handlers run. A
// debugger that resumes gets _exit(1) (on arm64 it must step past the brk
// first: the trap leaves the program counter on it). On other processors the compiler's
// trap instruction stands in, which ends the process by another signal
// (often SIGILL) and cannot be resumed.
[[noreturn]] void BreakAndExit();

}  // namespace logging

#endif  // LOGGING_FATAL_ENDING_H_
