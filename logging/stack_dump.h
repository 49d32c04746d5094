// StackSnapshot: the return addresses of the calling thread, innermost first,
// at most kMaxStackFrames of them, and their dump as text - one symbolised,
// demangled line per frame, or raw addresses when symbolising fails. Frame
// names need the executable's symbols exported (-rdynamic); without them the
// lines carry addresses only.
#ifndef LOGGING_STACK_DUMP_H_
#define LOGGING_STACK_DUMP_H_

#include <cstddef>
#include <iosfwd>
#include <string>

namespace logging {

inline constexpr int kMaxStackFrames = 62;
// The characters a mangled symbol is made of.
inline constexpr char kSymbolCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

class StackSnapshot {
 public:
  // Captures the stack now; the innermost frames are the caller's own.
  StackSnapshot();

  // One line per frame, innermost first, each followed by "\n".
  void WriteTo(std::ostream& out) const;

  size_t count() const { return count_; }

 private:
  void* frames_[kMaxStackFrames];
  size_t count_;  // valid entries of frames_, 0 to kMaxStackFrames
};

// Replaces each mangled token ("_Z" and the symbol characters after it) of
// `line` that demangles by its demangled text; tokens that do not stay as
// they are.
std::string DemangleFrameLine(std::string line);

// The dump line of a frame that could not be symbolised:
// " [0x" + at least 12 lowercase hex digits + "]\n".
void WriteRawFrame(std::ostream& out, const void* address);

}  // namespace logging

#endif  // LOGGING_STACK_DUMP_H_
