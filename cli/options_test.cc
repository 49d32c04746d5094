/*
 * Runs ParseOptions on tables of command lines, through a helper that builds an argv like the one
 * main receives. One table holds lines that must be accepted, with the fields they must yield;
 * another holds refused lines with the exact message; a third covers the walk options, which have
 * fields of their own. The loops preset some fields with wrong values, so a field the parse fails
 * to reset shows up as a mismatch. The last test parses several times with one Options object,
 * because getopt_long keeps global state between calls.
 */
#include "cli/options.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

// Parses `arguments` as the command line after "payload".
bool Parse(const std::vector<std::string>& arguments, Options* options, std::string* error) {
  // The copy gives getopt_long writable strings that outlive the call, and leaves the table's row
  // untouched. Element 0 stands for the program name, which the parse steps over.
  std::vector<std::string> owned = {"payload"};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once `owned` is complete: a later insertion could reallocate the
  // vector and leave them dangling.
  for (std::string& argument : owned) argv.push_back(argument.data());
  // Ends argv with a null pointer as main's does. It is not counted in argc, which comes from
  // `owned`.
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(owned.size()), argv.data(), options, error);
}

// In the place of a count of threads: no -j was given.
constexpr int kNoJobs = -1;

// One accepted command line and the fields it must give. The last three members have defaults, so
// a row without operands, -z or a stream manifest can stop at `quiet`.
struct AcceptedCase {
  std::vector<std::string> arguments;
  Command command;
  const char* directory;
  const char* manifest;
  int jobs;
  bool quiet;
  std::vector<std::string> check_parts = {};
  bool null_terminated = false;
  bool manifest_on_stream = false;
};

TEST(ParseOptionsTest, EveryOptionInBothForms) {
  // Some rows turn on how getopt_long splits arguments. In "-qj2", q takes no value, so j follows
  // in the same argument and takes the rest, "2". In "-C --check", -C takes the next argument
  // whatever it looks like, so the command stays kRun. "--nu" and "--che" each begin just one long
  // name, "null" and "check". With ". --check" the operand comes first, yet it still ends up in
  // check_parts.
  const AcceptedCase cases[] = {
      {{}, Command::kRun, "", "", kNoJobs, false},
      {{"--check"}, Command::kCheck, "", "", kNoJobs, false},
      {{"--help"}, Command::kHelp, "", "", kNoJobs, false},
      {{"--version"}, Command::kVersion, "", "", kNoJobs, false},
      {{"-C", "d"}, Command::kRun, "d", "", kNoJobs, false},
      {{"-Cd"}, Command::kRun, "d", "", kNoJobs, false},
      {{"--directory=d"}, Command::kRun, "d", "", kNoJobs, false},
      {{"--directory", "d"}, Command::kRun, "d", "", kNoJobs, false},
      {{"-m", "m.json"}, Command::kRun, "", "m.json", kNoJobs, false},
      {{"-mm.json"}, Command::kRun, "", "m.json", kNoJobs, false},
      {{"--manifest=/a/m.json"}, Command::kRun, "", "/a/m.json", kNoJobs, false},
      {{"--manifest", "m.json"}, Command::kRun, "", "m.json", kNoJobs, false},
      {{"-j", "4"}, Command::kRun, "", "", 4, false},
      {{"-j4"}, Command::kRun, "", "", 4, false},
      {{"--jobs=0"}, Command::kRun, "", "", 0, false},
      {{"--jobs", "1024"}, Command::kRun, "", "", 1024, false},
      {{"--check", "-q"}, Command::kCheck, "", "", kNoJobs, true},
      {{"--check", "--quiet"}, Command::kCheck, "", "", kNoJobs, true},
      // Any order, and short options grouped.
      {{"-q", "-j", "2", "--check", "-C", "d", "-m", "f"}, Command::kCheck, "d", "f", 2, true},
      {{"-qj2", "--check"}, Command::kCheck, "", "", 2, true},
      // A value that looks like an option is still the value.
      {{"-C", "--check"}, Command::kRun, "--check", "", kNoJobs, false},
      // "-" is the stream, "./-" a file of that name.
      {{"-m", "-"}, Command::kRun, "", "-", kNoJobs, false, {}, false, true},
      {{"--check", "--manifest=-"}, Command::kCheck, "", "-", kNoJobs, false, {}, false, true},
      {{"-m", "./-"}, Command::kRun, "", "./-", kNoJobs, false},
      {{"-m-", "--check"}, Command::kCheck, "", "-", kNoJobs, false, {}, false, true},
      // The parts of a check, before or after the options, as given: an
      // absolute one is judged once the directory is entered.
      {{"--check", "."}, Command::kCheck, "", "", kNoJobs, false, {"."}},
      {{".", "--check"}, Command::kCheck, "", "", kNoJobs, false, {"."}},
      {{"--check", "a", "-q", "./b/", "/abs/x", "x/../y"},
       Command::kCheck,
       "",
       "",
       kNoJobs,
       true,
       {"a", "./b/", "/abs/x", "x/../y"}},
      {{"--check", "--", "-q", "-"}, Command::kCheck, "", "", kNoJobs, false, {"-q", "-"}},
      // Judged by CheckParts alone, so kept here even when it will refuse.
      {{"--check", "..", "", "a/../../b"},
       Command::kCheck,
       "",
       "",
       kNoJobs,
       false,
       {"..", "", "a/../../b"}},
      {{"--check", "-z"}, Command::kCheck, "", "", kNoJobs, false, {}, true},
      {{"--null", "--check", "-qj3"}, Command::kCheck, "", "", 3, true, {}, true},
      {{"--nu", "--che", "sub"}, Command::kCheck, "", "", kNoJobs, false, {"sub"}, true},
      // Unique abbreviations of the long forms, as getopt_long allows.
      {{"--chec", "--dir=d"}, Command::kCheck, "d", "", kNoJobs, false},
      {{"--check", "--"}, Command::kCheck, "", "", kNoJobs, false},
  };
  for (const AcceptedCase& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += argument + " ";
    // Names the command line in any failure reported below, as the assertions are shared by the
    // whole table.
    SCOPED_TRACE(trace);
    Options options;
    options.jobs = 77;  // every field is set by the parse
    options.jobs_given = true;
    std::string error;
    // ASSERT ends the test at a refused row, since the fields of a refused parse are unspecified
    // and comparing them would mean nothing.
    ASSERT_TRUE(Parse(c.arguments, &options, &error)) << error;
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.directory, c.directory);
    EXPECT_EQ(options.manifest, c.manifest);
    // A row without -j expects 0, the same number as "--jobs=0" gives; the jobs_given check on the
    // next line is what tells the two apart.
    EXPECT_EQ(options.jobs, c.jobs == kNoJobs ? 0u : static_cast<unsigned>(c.jobs));
    EXPECT_EQ(options.jobs_given, c.jobs != kNoJobs);
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.check_parts, c.check_parts);
    EXPECT_EQ(options.null_terminated, c.null_terminated);
    EXPECT_EQ(options.manifest_on_stream, c.manifest_on_stream);
  }
}

// One refused command line and its message, which is compared whole, so a change of wording in
// options.cc must be made here too.
struct RefusedCase {
  std::vector<std::string> arguments;
  const char* error;
};

TEST(ParseOptionsTest, EveryUsageErrorIsNamed) {
  // The message depends on which check comes first. "--help x" is refused for its operand, because
  // JudgeTogether looks at operands before it looks at --help. "--version -C d" has one command
  // but an argc of 4, over the limit of 2. "--=x" is cut at "=" to "--", too short for Ambiguous,
  // so it is merely unknown. For -j, 99999999999 fits unsigned long long and fails against
  // kMaxJobs, while the 23-digit number already fails in from_chars, which also takes no sign and
  // no leading space.
  const RefusedCase cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--bogus=1"}, "unknown option: --bogus"},
      // A start that several long options share names them all.
      {{"--excl=x"}, "option '--excl' is ambiguous; possibilities: '--exclude' '--exclude-from'"},
      {{"--check", "--e", "x"},
       "option '--e' is ambiguous; possibilities: '--exclude' '--exclude-from'"},
      {{"--exclude=a", "--exc", "b"},
       "option '--exc' is ambiguous; possibilities: '--exclude' '--exclude-from'"},
      {{"--=x"}, "unknown option: --"},
      {{"--exclude-from-x"}, "unknown option: --exclude-from-x"},
      {{"-y"}, "unknown option: -y"},
      {{"--check", "-qy"}, "unknown option: -y"},
      {{"-"}, "unexpected operand: -"},
      {{""}, "unexpected operand: "},
      {{"a", "-m", "-"}, "unexpected operand: a"},
      {{"--help", "x"}, "unexpected operand: x"},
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
    // Brackets make an empty argument, or one with a leading space such as " 4", visible in the
    // trace.
    for (const std::string& argument : c.arguments) trace += "[" + argument + "] ";
    SCOPED_TRACE(trace);
    Options options;
    std::string error;
    // EXPECT rather than ASSERT, so one wrong row does not keep the later ones from running.
    EXPECT_FALSE(Parse(c.arguments, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

// One command line and the walk options it must give. Both lists are compared in order, so a row
// also fixes the sequence in which the values were given.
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
      // Long enough to be one of them alone.
      {{"--exclude-=l", "--exclude", "e"}, {"e"}, {"l"}, false},
      {{"--exclude-f", "l", "--exclude=e"}, {"e"}, {"l"}, false},
  };
  for (const WalkOptionsCase& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    Options options;
    options.one_file_system = true;  // every field is set by the parse
    // A pattern already in the list shows whether the parse starts from empty lists; if it merely
    // appended, "left over" would come first in each row's result.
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
  // Refused at the value "x", after getopt_long has stepped to index 3. Were that place kept, the
  // next parse would start at its own index 3, the "3", and miss both --check and -j.
  ASSERT_FALSE(Parse({"-j", "x"}, &options, &error));
  ASSERT_TRUE(Parse({"--check", "-j", "3"}, &options, &error)) << error;
  EXPECT_EQ(options.jobs, 3u);
  // An empty command line after one with --check and -j 3: the defaults checked below can come
  // back only if the parse resets the reused Options object.
  ASSERT_TRUE(Parse({}, &options, &error)) << error;
  EXPECT_EQ(options.command, Command::kRun);
  EXPECT_EQ(options.jobs, 0u);
  EXPECT_FALSE(options.jobs_given);
}

}  // namespace
}  // namespace payload
