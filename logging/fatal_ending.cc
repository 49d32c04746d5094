#include "logging/fatal_ending.h"

#include <unistd.h>

namespace logging {
namespace {

// Empty, but neither inlined nor analysed away: the asm claims to read the
// buffer, so the copy into it must really happen and stay on the stack.
__attribute__((noinline)) void KeepInFrame(const char* buffer) {
  asm volatile("" : : "r"(buffer) : "memory");
}

}  // namespace

void KeepMessage(const std::string& text, char* buffer, size_t size) {
  size_t i = 0;
  for (; i + 1 < size && i < text.size() && text[i] != '\0'; ++i) {
    buffer[i] = text[i];
  }
  buffer[i] = '\0';
}

void EndFatally(const std::string& finished_text) {
  char kept[kKeptMessageBytes];
  KeepMessage(finished_text, kept, sizeof kept);
  KeepInFrame(kept);
  BreakAndExit();
}

void BreakAndExit() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#elif defined(__aarch64__)
  asm volatile("brk #0");
#else
  __builtin_trap();
#endif
  // Reached only when a debugger resumes after the trap.
  _exit(1);
}

}  // namespace logging
