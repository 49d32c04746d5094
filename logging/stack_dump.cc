// The snapshot holds raw return addresses only; symbolising (which allocates)
// waits until the dump is written. Frame lines are the symboliser's own
// layout, with each mangled C++ name replaced by its readable form.

#include "logging/stack_dump.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace logging {

StackSnapshot::StackSnapshot() {
  const int got = backtrace(frames_, kMaxStackFrames);
  count_ = got > 0 ? static_cast<size_t>(got) : 0;
}

void StackSnapshot::WriteTo(std::ostream& out) const {
  const int count = static_cast<int>(count_);
  char** lines = count > 0 ? backtrace_symbols(frames_, count) : nullptr;
  if (lines == nullptr) {
    for (size_t i = 0; i < count_; ++i) WriteRawFrame(out, frames_[i]);
    return;
  }
  for (size_t i = 0; i < count_; ++i) {
    out << DemangleFrameLine(lines[i]) << '\n';
  }
  free(lines);  // one block holds the array and its strings
}

std::string DemangleFrameLine(std::string line) {
  size_t search = 0;
  while (search < line.size()) {
    const size_t start = line.find("_Z", search);
    if (start == std::string::npos) break;
    size_t end = line.find_first_not_of(kSymbolCharacters, start);
    if (end == std::string::npos) end = line.size();
    const std::string token = line.substr(start, end - start);

    int status = -1;
    char* demangled = abi::__cxa_demangle(token.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
      const size_t length = strlen(demangled);
      line.replace(start, token.size(), demangled, length);
      // The readable text may itself contain "_Z"; it is not searched again.
      search = start + length;
    } else {
      // A later "_Z" inside the same token gets its own try.
      search = start + 2;
    }
    free(demangled);
  }
  return line;
}

void WriteRawFrame(std::ostream& out, const void* address) {
  char text[32];
  snprintf(text, sizeof text, " [0x%012" PRIxPTR "]\n", reinterpret_cast<uintptr_t>(address));
  out << text;
}

}  // namespace logging
