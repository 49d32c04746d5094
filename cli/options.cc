// getopt_long is told to stay silent (opterr) and to tell a missing value
// apart from an unknown option (the leading ':'), so that every refusal is
// worded here, once, and shows the argument as a log line would. Options
// that have no short form get values above any character. getopt_long's
// state is global; each parse starts it afresh (optind = 0), so the tests
// can parse many command lines in one process.
#include "cli/options.h"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "base/display_text.h"

namespace payload {
namespace {

enum LongOnly : int {
  kCheckOption = 256,
  kHelpOption,
  kVersionOption,
  // The walk options that have no short form.
  kExcludeOption,
  kExcludeFromOption,
  kLastOption = kExcludeFromOption,
};

constexpr char kShortOptions[] = ":C:m:j:qxz";

constexpr struct option kLongOptions[] = {
    {"check", no_argument, nullptr, kCheckOption},
    {"directory", required_argument, nullptr, 'C'},
    {"manifest", required_argument, nullptr, 'm'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"null", no_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    // The walk options.
    {"exclude", required_argument, nullptr, kExcludeOption},
    {"exclude-from", required_argument, nullptr, kExcludeFromOption},
    {"one-file-system", no_argument, nullptr, 'x'},
    {nullptr, 0, nullptr, 0},
};

// The option as a person typed it, for a message: "-j" or "--jobs".
std::string OptionName(int value, bool long_form) {
  for (const struct option& known : kLongOptions) {
    if (known.name != nullptr && known.val == value) {
      if (long_form || value >= kCheckOption) return std::string("--") + known.name;
      break;
    }
  }
  return std::string("-") + static_cast<char>(value);
}

// Sets the one line that says what was wrong; false, for the caller to
// return. The message's fixed text comes first, the argument after it.
bool UsageError(std::string* error, const char* message, std::string_view argument) {
  *error = message;
  *error += base::PathWithBytesShown(argument);
  return false;
}

// Whether `typed` ("--excl") is the start of more than one long option, as
// getopt_long refuses it; if so, *error says so, naming them all.
bool Ambiguous(std::string_view typed, std::string* error) {
  if (typed.size() <= 2 || typed.substr(0, 2) != "--") return false;
  const std::string_view start = typed.substr(2);
  std::string possibilities;
  int count = 0;
  for (const struct option& known : kLongOptions) {
    if (known.name == nullptr || std::string_view(known.name).substr(0, start.size()) != start) {
      continue;
    }
    possibilities += std::string(" '--") + known.name + "'";
    ++count;
  }
  if (count < 2) return false;
  *error = "option '" + base::PathWithBytesShown(typed) +
           "' is ambiguous; possibilities:" + possibilities;
  return true;
}

// Options that may be given more than once: each adds to the others.
bool Repeatable(int value) { return value == kExcludeOption || value == kExcludeFromOption; }

// A decimal count of threads, 0 to kMaxJobs, digits only.
bool ParseJobs(const char* text, unsigned* jobs) {
  const char* end = text + strlen(text);
  if (text == end) return false;
  unsigned long long value = 0;
  const auto [stop, failure] = std::from_chars(text, end, value);
  if (failure != std::errc() || stop != end || value > kMaxJobs) return false;
  *jobs = static_cast<unsigned>(value);
  return true;
}

// The line for what getopt_long returned '?' for: a long option with a
// value it does not take, an unknown short option (by its character), or
// a long one that is unknown or ambiguous (by its argument, which
// getopt_long has stepped over). Always false, for the caller to return.
bool NotUnderstood(char* const* argv, std::string* error) {
  const char* held = argv[optind - 1];
  if (optopt == 'q' || optopt == 'x' || optopt == 'z' || optopt >= kCheckOption) {
    return UsageError(error, "option takes no value: ", held);
  }
  if (optopt != 0) {
    return UsageError(error, "unknown option: ", std::string("-") + static_cast<char>(optopt));
  }
  const char* equals = strchr(held, '=');
  const std::string_view typed =
      equals == nullptr ? std::string_view(held) : std::string_view(held, equals - held);
  if (Ambiguous(typed, error)) return false;
  return UsageError(error, "unknown option: ", typed);
}

// Takes one option that getopt_long understood, with its `value_text`
// when it has one, into *options. False, with *error set, for a value
// that cannot be used.
bool TakeOption(int value, bool long_form, const char* value_text, Options* options,
                std::string* error) {
  switch (value) {
    case kCheckOption:
      options->command = Command::kCheck;
      break;
    case kHelpOption:
      options->command = Command::kHelp;
      break;
    case kVersionOption:
      options->command = Command::kVersion;
      break;
    case 'C':
      options->directory = value_text;
      if (options->directory.empty()) {
        return UsageError(error, "no directory given to ", OptionName(value, long_form));
      }
      break;
    case 'm':
      options->manifest = value_text;
      if (options->manifest.empty()) {
        return UsageError(error, "no file given to ", OptionName(value, long_form));
      }
      options->manifest_on_stream = options->manifest == "-";
      break;
    case 'j':
      if (!ParseJobs(value_text, &options->jobs)) {
        return UsageError(error, "not a number of threads from 0 to 1024: ", value_text);
      }
      options->jobs_given = true;
      break;
    case 'q':
      options->quiet = true;
      break;
    // The walk options.
    case kExcludeOption:
      options->excludes.emplace_back(value_text);
      if (options->excludes.back().empty()) {
        return UsageError(error, "no pattern given to ", OptionName(value, long_form));
      }
      break;
    case kExcludeFromOption:
      options->exclude_files.emplace_back(value_text);
      if (options->exclude_files.back().empty()) {
        return UsageError(error, "no file given to ", OptionName(value, long_form));
      }
      break;
    case 'x':
      options->one_file_system = true;
      break;
    case 'z':
      options->null_terminated = true;
      break;
  }
  return true;
}

// What is judged of the options together, once all are read: the
// operands (kept as given: CheckParts judges them, once the directory is
// entered), the commands given, and the options that only a check takes.
bool JudgeTogether(int argc, char* const* argv, int commands, Options* options,
                   std::string* error) {
  const bool check = options->command == Command::kCheck;
  if (optind < argc && !check) return UsageError(error, "unexpected operand: ", argv[optind]);
  options->check_parts.assign(argv + optind, argv + argc);
  const bool alone = options->command == Command::kHelp || options->command == Command::kVersion;
  if (commands > 1 || (alone && argc > 2)) {
    return UsageError(error, "--help and --version take no other option", "");
  }
  if (options->quiet && !check) {
    return UsageError(error, "-q (--quiet) is for --check only", "");
  }
  if (options->null_terminated && !check) {
    return UsageError(error, "-z (--null) is for --check only", "");
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, char* const* argv, Options* options, std::string* error) {
  *options = Options();
  bool seen[kLastOption + 1] = {};
  optind = 0;
  opterr = 0;
  for (;;) {
    int long_index = -1;
    const int value = getopt_long(argc, argv, kShortOptions, kLongOptions, &long_index);
    if (value == -1) break;
    if (value == '?') return NotUnderstood(argv, error);
    if (value == ':') {
      // The option was the last argument, so it is the one stepped over.
      const bool long_form = strncmp(argv[optind - 1], "--", 2) == 0;
      return UsageError(error, "option needs a value: ", OptionName(optopt, long_form));
    }
    const bool long_form = long_index >= 0;
    if (seen[value] && !Repeatable(value)) {
      return UsageError(error, "option given twice: ", OptionName(value, long_form));
    }
    seen[value] = true;
    if (!TakeOption(value, long_form, optarg, options, error)) return false;
  }
  const int commands = seen[kCheckOption] + seen[kHelpOption] + seen[kVersionOption];
  return JudgeTogether(argc, argv, commands, options, error);
}

const char* UsageText() {
  static const std::string text =
      std::string(
          "Usage: payload [-C DIR] [-m FILE] [-j N] [-x] [--exclude=PATTERN]...\n"
          "               [--exclude-from=FILE]...\n"
          "       payload --check [-C DIR] [-m FILE] [-j N] [-q] [-z] [-x]\n"
          "                       [--exclude=PATTERN]... [--exclude-from=FILE]...\n"
          "                       [PATH...]\n"
          "       payload --help | --version\n"
          "Without --check, hashes every file below the directory and writes the\n"
          "manifest payload.json there; exits 1 when the manifest was written in\n"
          "full and 0 otherwise. With --check, compares the files with the manifest\n"
          "and writes nothing; exits 0 when they match, 1 when they differ and 2\n"
          "when no check was possible. A command line that is not understood exits\n"
          "2 in both modes, with nothing walked or written. Both read and hash on\n"
          "one thread per processor unless -j says otherwise: -j 1 for one thread,\n"
          "as a tree on one spinning disk wants.\n") +
      OptionsText();
  return text.c_str();
}

const char* OptionsText() {
  return "  -C, --directory=DIR  work in DIR as if started there\n"
         "  -m, --manifest=FILE  write or read FILE instead of payload.json in the\n"
         "                       directory; a relative FILE is taken from the\n"
         "                       directory the command was started in; - is standard\n"
         "                       output for a run, standard input for a check (never\n"
         "                       a terminal; ./- is a file named -)\n"
         "  -j, --jobs=N         read and hash on N threads; 0 is one per processor\n"
         "                       the process may run on, within its CPU quota\n"
         "      --check [PATH...]  compare the files with the manifest; with PATHs,\n"
         "                       relative to the directory, only the files and\n"
         "                       directories they name\n"
         "  -q, --quiet          with --check: print no report, tell by the status\n"
         "      --exclude=PATTERN\n"
         "                       leave out every name that matches PATTERN, and\n"
         "                       all below it; a PATTERN with / matches the whole\n"
         "                       path below the directory instead\n"
         "      --exclude-from=FILE\n"
         "                       the patterns in FILE, one a line; empty lines and\n"
         "                       lines starting with # are skipped\n"
         "  -x, --one-file-system\n"
         "                       enter no directory on another file system\n"
         "                       (a check needs the walk options of its run)\n"
         "  -z, --null           with --check: end each report line with NUL, the\n"
         "                       paths as their bytes, unescaped\n"
         "      --help           print this help and exit\n"
         "      --version        print the version and exit\n"
         "A long option may be shortened to a prefix no other shares: --che.\n";
}

}  // namespace payload
