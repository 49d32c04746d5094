// Options: the command line of payload, read with getopt_long, so options
// may come in any order, long ones take their value after "=" or as the
// next argument, and "--" ends the options:
//   payload [-C DIR] [-m FILE] [-j N] [WALK OPTIONS]
//   payload --check [-C DIR] [-m FILE] [-j N] [-q] [-z] [WALK OPTIONS] [PATH...]
// where the walk options, --exclude=PATTERN, --exclude-from=FILE (both
// repeatable) and -x, say what is left out of the walk.
//   payload --help | --version
// A long option may be shortened to any prefix that no other one shares
// ("--che" for "--check"), as getopt_long allows; a prefix that several
// share is refused with their names. "-m -" is standard
// output for a run and standard input for a check.
// Parsing only reads the arguments: it enters no directory and opens no
// file, so a refused command line has done nothing.
#ifndef CLI_OPTIONS_H_
#define CLI_OPTIONS_H_

#include <string>
#include <vector>

namespace payload {

// The exit status of a command line that is refused, for a run and a check
// alike: neither a run's success (1) nor a check's match (0).
inline constexpr int kUsageError = 2;

// The most threads -j accepts; more would only queue on the processors.
inline constexpr unsigned kMaxJobs = 1024;

enum class Command { kRun, kCheck, kHelp, kVersion };

struct Options {
  Command command = Command::kRun;
  // -C: the directory to work in; empty for the one the command was
  // started in.
  std::string directory;
  // -m: the manifest to write or read as given (a relative one is taken
  // from the directory the command was started in); empty for
  // "payload.json" in the directory worked in.
  std::string manifest;
  // -j: threads that read and hash; 0 asks for one per processor the
  // process may run on, within its CPU quota (thread_count.h).
  // `jobs_given` is false when there was no -j: the tool then chooses.
  unsigned jobs = 0;
  bool jobs_given = false;
  // -q: the check writes no report.
  bool quiet = false;

  // The walk options (LoadExcludes makes them rules): --exclude patterns
  // and --exclude-from files, each in the order given, and -x.
  std::vector<std::string> excludes;
  std::vector<std::string> exclude_files;
  bool one_file_system = false;
  // --- Parts of a check, its report's form, the manifest on a stream. ---
  // The operands of --check as given: the parts of the tree to check
  // (check_parts.h); empty for the whole tree.
  std::vector<std::string> check_parts;
  // -z: the report's records end in NUL and hold the names as their bytes.
  bool null_terminated = false;
  // -m -: the manifest is written to standard output, or read from
  // standard input; `manifest` then holds "-".
  bool manifest_on_stream = false;
};

// Reads `argv[1..argc)`. Returns true with `options` filled; false with
// `error` holding one line (without newline) that says what was wrong, and
// `options` unspecified, for an unknown or ambiguous option, a missing or
// bad value, an operand without --check, an option given twice (but
// --exclude and --exclude-from, which add up), -q or -z without --check,
// or --help and --version with anything else. The operands of --check are
// kept as given: CheckParts alone judges them, once the directory is
// entered.
bool ParseOptions(int argc, char* const* argv, Options* options, std::string* error);

// The usage text, for --help.
const char* UsageText();
// The options part of it, which payload-mpi's own usage text shares.
const char* OptionsText();

}  // namespace payload

#endif  // CLI_OPTIONS_H_
