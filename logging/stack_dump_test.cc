#include "logging/stack_dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

// Frames with exported, mangled names in a named namespace, so that a dump
// taken inside them shows them demangled.
namespace stack_dump_test_frames {

__attribute__((noinline)) size_t DumpHere(std::ostream& out) {
  logging::StackSnapshot snapshot;
  snapshot.WriteTo(out);
  return snapshot.count();
}

// Takes a snapshot `depth` calls deep. The empty asm after the call keeps
// the recursion from being turned into a loop.
__attribute__((noinline)) size_t CountAtDepth(int depth) {
  if (depth == 0) return logging::StackSnapshot().count();
  const size_t count = CountAtDepth(depth - 1);
  asm volatile("" : : : "memory");
  return count;
}

}  // namespace stack_dump_test_frames

namespace logging {
namespace {

struct DemangleCase {
  const char* line;
  const char* expected;
};
constexpr DemangleCase kDemangleCases[] = {
    {"", ""},
    {"./payload(main+0x1d) [0x55d0c0a0b1d2]", "./payload(main+0x1d) [0x55d0c0a0b1d2]"},
    {"./payload(_ZN7payload3RunEv+0x1d) [0x55d0c0a0b1d2]",
     "./payload(payload::Run()+0x1d) [0x55d0c0a0b1d2]"},
    {"_ZN1a1bEv _ZN1c1dEi", "a::b() c::d(int)"},
    {"at the end _Z", "at the end _Z"},
    {"alone _Z here", "alone _Z here"},
    // The whole token fails; the search resumes two characters in and finds
    // the good name inside it.
    {"(_Zx_ZN1a1bEv+0x4)", "(_Zxa::b()+0x4)"},
    // The demangled text, which here holds a mangled-looking name, is not
    // searched again.
    {"_ZN5_Z1fv1gEv", "_Z1fv::g()"},
};

TEST(DemangleFrameLineTest, ReplacesEachTokenThatDemangles) {
  for (const auto& c : kDemangleCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(DemangleFrameLine(c.line), c.expected);
  }
}

TEST(WriteRawFrameTest, AtLeastTwelveLowercaseHexDigits) {
  struct Case {
    uintptr_t address;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {0x0, " [0x000000000000]\n"},
      {0xbeef, " [0x00000000beef]\n"},
      {0x7ffdeadbeef1, " [0x7ffdeadbeef1]\n"},
      {0x17ffdeadbeef1, " [0x17ffdeadbeef1]\n"},
      {UINTPTR_MAX, " [0xffffffffffffffff]\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    std::ostringstream out;
    WriteRawFrame(out, reinterpret_cast<const void*>(c.address));
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(StackSnapshotTest, WritesOneDemangledLinePerFrame) {
  std::ostringstream out;
  const size_t count = stack_dump_test_frames::DumpHere(out);
  const std::string lines = out.str();
  ASSERT_GT(count, 0u);
  size_t newlines = 0;
  for (char c : lines) newlines += c == '\n';
  EXPECT_EQ(newlines, count);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), '\n');
  EXPECT_NE(lines.find("stack_dump_test_frames::DumpHere(std::ostream&)"), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("_ZN22stack_dump_test_frames"), std::string::npos);
}

TEST(StackSnapshotTest, KeepsOnlyTheInnermostFrames) {
  EXPECT_LT(stack_dump_test_frames::CountAtDepth(0), static_cast<size_t>(kMaxStackFrames));
  EXPECT_EQ(stack_dump_test_frames::CountAtDepth(2 * kMaxStackFrames),
            static_cast<size_t>(kMaxStackFrames));
}

}  // namespace
}  // namespace logging
