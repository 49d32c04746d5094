#include "cli/options.h"

#include <sched.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

// Parses `arguments` as the command line after "payload".
bool Parse(const std::vector<std::string>& arguments, Options* options, std::string* error) {
  std::vector<std::string> owned = {"payload"};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(owned.size()), argv.data(), options, error);
}

struct AcceptedCase {
  std::vector<std::string> arguments;
  Command command;
  const char* directory;
  const char* manifest;
  unsigned jobs;
  bool quiet;
  std::vector<std::string> check_parts = {};
  bool null_terminated = false;
  bool manifest_on_stream = false;
};

TEST(ParseOptionsTest, EveryOptionInBothForms) {
  const AcceptedCase cases[] = {
      {{}, Command::kRun, "", "", 1, false},
      {{"--check"}, Command::kCheck, "", "", 1, false},
      {{"--help"}, Command::kHelp, "", "", 1, false},
      {{"--version"}, Command::kVersion, "", "", 1, false},
      {{"-C", "d"}, Command::kRun, "d", "", 1, false},
      {{"-Cd"}, Command::kRun, "d", "", 1, false},
      {{"--directory=d"}, Command::kRun, "d", "", 1, false},
      {{"--directory", "d"}, Command::kRun, "d", "", 1, false},
      {{"-m", "m.json"}, Command::kRun, "", "m.json", 1, false},
      {{"-mm.json"}, Command::kRun, "", "m.json", 1, false},
      {{"--manifest=/a/m.json"}, Command::kRun, "", "/a/m.json", 1, false},
      {{"--manifest", "m.json"}, Command::kRun, "", "m.json", 1, false},
      {{"-j", "4"}, Command::kRun, "", "", 4, false},
      {{"-j4"}, Command::kRun, "", "", 4, false},
      {{"--jobs=0"}, Command::kRun, "", "", 0, false},
      {{"--jobs", "1024"}, Command::kRun, "", "", 1024, false},
      {{"--check", "-q"}, Command::kCheck, "", "", 1, true},
      {{"--check", "--quiet"}, Command::kCheck, "", "", 1, true},
      // Any order, and short options grouped.
      {{"-q", "-j", "2", "--check", "-C", "d", "-m", "f"}, Command::kCheck, "d", "f", 2, true},
      {{"-qj2", "--check"}, Command::kCheck, "", "", 2, true},
      // A value that looks like an option is still the value.
      {{"-C", "--check"}, Command::kRun, "--check", "", 1, false},
      // "-" is the stream, "./-" a file of that name.
      {{"-m", "-"}, Command::kRun, "", "-", 1, false, {}, false, true},
      {{"--check", "--manifest=-"}, Command::kCheck, "", "-", 1, false, {}, false, true},
      {{"-m", "./-"}, Command::kRun, "", "./-", 1, false},
      {{"-m-", "--check"}, Command::kCheck, "", "-", 1, false, {}, false, true},
      // The parts of a check, before or after the options, as given: an
      // absolute one is judged once the directory is entered.
      {{"--check", "."}, Command::kCheck, "", "", 1, false, {"."}},
      {{".", "--check"}, Command::kCheck, "", "", 1, false, {"."}},
      {{"--check", "a", "-q", "./b/", "/abs/x", "x/../y"},
       Command::kCheck,
       "",
       "",
       1,
       true,
       {"a", "./b/", "/abs/x", "x/../y"}},
      {{"--check", "--", "-q", "-"}, Command::kCheck, "", "", 1, false, {"-q", "-"}},
      {{"--check", "-z"}, Command::kCheck, "", "", 1, false, {}, true},
      {{"--null", "--check", "-qj3"}, Command::kCheck, "", "", 3, true, {}, true},
      {{"--nu", "--che", "sub"}, Command::kCheck, "", "", 1, false, {"sub"}, true},
      // Unique abbreviations of the long forms, as getopt_long allows.
      {{"--chec", "--dir=d"}, Command::kCheck, "d", "", 1, false},
      {{"--check", "--"}, Command::kCheck, "", "", 1, false},
  };
  for (const AcceptedCase& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    Options options;
    options.jobs = 77;  // every field is set by the parse
    std::string error;
    ASSERT_TRUE(Parse(c.arguments, &options, &error)) << error;
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.directory, c.directory);
    EXPECT_EQ(options.manifest, c.manifest);
    EXPECT_EQ(options.jobs, c.jobs);
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.check_parts, c.check_parts);
    EXPECT_EQ(options.null_terminated, c.null_terminated);
    EXPECT_EQ(options.manifest_on_stream, c.manifest_on_stream);
  }
}

struct RefusedCase {
  std::vector<std::string> arguments;
  const char* error;
};

TEST(ParseOptionsTest, EveryUsageErrorIsNamed) {
  const RefusedCase cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--bogus=1"}, "unknown option: --bogus"},
      {{"-y"}, "unknown option: -y"},
      {{"--check", "-qy"}, "unknown option: -y"},
      {{"-"}, "unexpected operand: -"},
      {{""}, "unexpected operand: "},
      {{"a", "-m", "-"}, "unexpected operand: a"},
      {{"--help", "x"}, "unexpected operand: x"},
      {{"--check", ""}, "an empty path given to --check"},
      {{"--check", "a", ""}, "an empty path given to --check"},
      {{"--check", ".."}, "path outside the directory checked: .."},
      {{"--check", "./../a"}, "path outside the directory checked: ./../a"},
      {{"a/../../b", "--check"}, "path outside the directory checked: a/../../b"},
      {{"--check", "ok", "../bad\x1b"}, "path outside the directory checked: ../bad\\x1b"},
      {{"-z"}, "-z (--null) is for --check only"},
      {{"--null", "-m", "-"}, "-z (--null) is for --check only"},
      {{"--check", "-zz"}, "option given twice: -z"},
      {{"--check", "-z", "--null"}, "option given twice: --null"},
      {{"--null=1", "--check"}, "option takes no value: --null=1"},
      {{"--", "--check"}, "unexpected operand: --check"},
      {{"bad\x1b"}, "unexpected operand: bad\\x1b"},
      {{"-C"}, "option needs a value: -C"},
      {{"--directory"}, "option needs a value: --directory"},
      {{"-m"}, "option needs a value: -m"},
      {{"--manifest"}, "option needs a value: --manifest"},
      {{"-j"}, "option needs a value: -j"},
      {{"--check", "--jobs"}, "option needs a value: --jobs"},
      {{"-C", ""}, "no directory given to -C"},
      {{"--manifest="}, "no file given to --manifest"},
      {{"-j", "abc"}, "not a number of threads from 0 to 1024: abc"},
      {{"-j", "-1"}, "not a number of threads from 0 to 1024: -1"},
      {{"-j", "+1"}, "not a number of threads from 0 to 1024: +1"},
      {{"-j", ""}, "not a number of threads from 0 to 1024: "},
      {{"-j", "4x"}, "not a number of threads from 0 to 1024: 4x"},
      {{"-j", " 4"}, "not a number of threads from 0 to 1024:  4"},
      {{"-j", "1025"}, "not a number of threads from 0 to 1024: 1025"},
      {{"-j", "99999999999"}, "not a number of threads from 0 to 1024: 99999999999"},
      {{"-j", "99999999999999999999999"},
       "not a number of threads from 0 to 1024: 99999999999999999999999"},
      {{"--check=yes"}, "option takes no value: --check=yes"},
      {{"--check", "--quiet=1"}, "option takes no value: --quiet=1"},
      {{"--help=me"}, "option takes no value: --help=me"},
      {{"-C", "a", "-C", "b"}, "option given twice: -C"},
      {{"-C", "a", "--directory=b"}, "option given twice: --directory"},
      {{"-m", "a", "-m", "b"}, "option given twice: -m"},
      {{"-j1", "-j1"}, "option given twice: -j"},
      {{"--check", "-q", "-q"}, "option given twice: -q"},
      {{"--check", "--check"}, "option given twice: --check"},
      {{"--help", "--help"}, "option given twice: --help"},
      {{"-q"}, "-q (--quiet) is for --check only"},
      {{"--quiet", "-C", "d"}, "-q (--quiet) is for --check only"},
      {{"--help", "--version"}, "--help and --version take no other option"},
      {{"--check", "--help"}, "--help and --version take no other option"},
      {{"--version", "-C", "d"}, "--help and --version take no other option"},
      // The walk options.
      {{"--exclude"}, "option needs a value: --exclude"},
      {{"--exclude-from"}, "option needs a value: --exclude-from"},
      {{"--exclude="}, "no pattern given to --exclude"},
      {{"--exclude", ""}, "no pattern given to --exclude"},
      {{"--exclude-from="}, "no file given to --exclude-from"},
      {{"--one-file-system=yes"}, "option takes no value: --one-file-system=yes"},
      {{"-x", "-x"}, "option given twice: -x"},
      {{"-x", "--one-file-system"}, "option given twice: --one-file-system"},
      {{"--help", "-x"}, "--help and --version take no other option"},
      {{"--exclude=a", "--version"}, "--help and --version take no other option"},
  };
  for (const RefusedCase& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += "[" + argument + "] ";
    SCOPED_TRACE(trace);
    Options options;
    std::string error;
    EXPECT_FALSE(Parse(c.arguments, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

struct WalkOptionsCase {
  std::vector<std::string> arguments;
  std::vector<std::string> excludes;
  std::vector<std::string> exclude_files;
  bool one_file_system;
};

TEST(ParseOptionsTest, WalkOptionsAddUp) {
  const WalkOptionsCase cases[] = {
      {{}, {}, {}, false},
      {{"-x"}, {}, {}, true},
      {{"--one-file-system", "--check"}, {}, {}, true},
      {{"--check", "-qx"}, {}, {}, true},
      {{"--exclude=*.o"}, {"*.o"}, {}, false},
      {{"--exclude", ".git"}, {".git"}, {}, false},
      {{"--exclude=a", "-x", "--exclude=b/*", "--exclude", "a"}, {"a", "b/*", "a"}, {}, true},
      {{"--exclude-from=list"}, {}, {"list"}, false},
      {{"--exclude-from", "l1", "--exclude-from=l2"}, {}, {"l1", "l2"}, false},
      // A pattern that looks like an option is still the pattern.
      {{"--exclude", "-x"}, {"-x"}, {}, false},
      {{"--exclude-from", "--check", "--exclude=*"}, {"*"}, {"--check"}, false},
  };
  for (const WalkOptionsCase& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    Options options;
    options.one_file_system = true;  // every field is set by the parse
    options.excludes = {"left over"};
    std::string error;
    ASSERT_TRUE(Parse(c.arguments, &options, &error)) << error;
    EXPECT_EQ(options.excludes, c.excludes);
    EXPECT_EQ(options.exclude_files, c.exclude_files);
    EXPECT_EQ(options.one_file_system, c.one_file_system);
  }
}

TEST(ParseOptionsTest, ParsesAfreshEachTime) {
  // getopt_long keeps its place in globals; a second parse must not carry
  // the first one's over.
  Options options;
  std::string error;
  ASSERT_FALSE(Parse({"-j", "x"}, &options, &error));
  ASSERT_TRUE(Parse({"--check", "-j", "3"}, &options, &error)) << error;
  EXPECT_EQ(options.jobs, 3u);
  ASSERT_TRUE(Parse({}, &options, &error)) << error;
  EXPECT_EQ(options.command, Command::kRun);
  EXPECT_EQ(options.jobs, 1u);
}

TEST(JobsForTest, ZeroIsOnePerProcessorTheProcessMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const unsigned processors = static_cast<unsigned>(CPU_COUNT(&allowed));
  EXPECT_EQ(JobsFor(0), processors);
  EXPECT_EQ(JobsFor(1), 1u);
  EXPECT_EQ(JobsFor(7), 7u);

  // Narrowed to one processor, 0 means one thread; restored afterwards.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned narrowed = JobsFor(0);
  ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace payload
