// Test harness for end-to-end runs of the built tool: a temporary tree that
// a test fills and that is removed afterwards, a runner that starts the
// binary in a directory (optionally as an unprivileged user, under a file
// size limit, with its input from a pipe, with its output on a file, a
// closed pipe or a pseudo-terminal) and
// collects its status and output with a deadline so that no test can hang,
// a witness of what the tool opened, and independent reference computations
// of what the tool should record: the tree-hash root, its text and the log
// lines. The directory and the child processes are those of
// files/scoped_temp_dir.h and files/child_process_test_util.h.
#ifndef TESTS_RUN_HARNESS_H_
#define TESTS_RUN_HARNESS_H_

#include <sys/resource.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/scoped_temp_dir.h"

namespace run_harness {

struct RunOptions {
  std::vector<std::string> arguments;
  // Run as the user "nobody" (uid and gid dropped in the child before
  // exec), from ReachableByNobody's copy of the binary.
  bool as_nobody = false;
  // RLIMIT_FSIZE for the child, with SIGXFSZ ignored so writes fail instead.
  rlim_t file_size_limit = RLIM_INFINITY;
  // The child is killed when it has not ended by then.
  int timeout_seconds = 30;
  // When not empty, standard output goes to this existing file (opened for
  // writing, "/dev/full" say) instead of being collected.
  std::string standard_output_path;
  // When not 0, standard output and standard error both go to one
  // pseudo-terminal of this many columns, as they would for a user at a
  // terminal, and standard_error collects all the terminal was sent (with
  // its "\n" turned into "\r\n"); standard_output stays empty.
  unsigned short terminal_columns = 0;
  // With terminal_columns: standard input is that pseudo-terminal too, as
  // at a user's shell (and standard_input is not used).
  bool standard_input_on_terminal = false;
  // "NAME=value" entries set in the child's environment, over the ones it
  // inherits.
  std::vector<std::string> environment;
  // When set, the child's standard input is a pipe holding these bytes,
  // written and closed before the child starts (the pipe is grown to hold
  // them; a run whose bytes do not fit does not start); otherwise it is
  // /dev/null.
  std::optional<std::string> standard_input;
  // Standard output is a pipe whose reading end is closed before the
  // child starts: every write to it fails (EPIPE, or SIGPIPE where not
  // ignored). standard_output stays empty.
  bool standard_output_reader_gone = false;
};

struct RunResult {
  bool started = false;    // false: the child could not exec the binary
  bool timed_out = false;  // killed at the deadline
  bool exited = false;     // ended by exit(); exit_status then holds its status
  int exit_status = -1;
  int signal = 0;  // the signal that ended it, when not exited
  std::string standard_output;
  std::string standard_error;
};

// Runs `binary` with `options.arguments` in `directory` (which may be longer
// than PATH_MAX; it is entered one component at a time). A sanitizer's
// report on the tool's standard error, or its exit status 66 (what
// scripts/test has ThreadSanitizer exit with), fails the calling test.
RunResult RunTool(const std::string& binary, const std::string& directory,
                  const RunOptions& options);

// The names of the entries of `directory` that were opened while `run`
// ran, as inotify saw them, added to *opened; false when the watch could
// not be set. Proves that the tool left an entry unopened, once
// SeesOpenOf has shown that the witness sees an open of that kind.
bool NamesOpenedDuring(const std::string& directory, std::set<std::string>* opened,
                       const std::function<void()>& run);

// The witness's positive control: whether NamesOpenedDuring, watching
// `directory`, reports `name` when this process opens `path` (for reading,
// without blocking; the entry `name` itself or a link to it). A "not
// opened" means something only for a kind of entry the witness sees.
bool SeesOpenOf(const std::string& directory, const std::string& path, const std::string& name);

// A copy of `binary` that the user "nobody" can execute wherever the build
// sits (a clone in a directory of mode 0700 is out of nobody's reach): in a
// directory of its own under /tmp, of mode 0755, made on the first call for
// that binary and removed when the process ends. Empty when it cannot be
// made. RunTool runs this copy when `as_nobody` is set.
std::string ReachableByNobody(const std::string& binary);

// Whether a child dropped to "nobody" can execute ReachableByNobody(binary)
// and write in `directory`. Tests that need it skip with a message when it
// cannot.
bool NobodyCanRunIn(const std::string& binary, const std::string& directory);

// One log line of the tool, split at its prefix.
struct LogEntry {
  std::string severity;
  std::string message;
};

// Splits standard error into log lines. A line without the prefix
// "[MMDD/HHMMSS.uuuuuu:SEVERITY:file(line)] " is returned with the severity
// "unparsed" and the whole line as its message, so a test sees it.
std::vector<LogEntry> ParseLogLines(std::string_view text);

// The lines of standard error with their time stamps taken out (the rest
// of the prefix, the source position, is kept): what two runs that should
// log alike are compared by.
std::vector<std::string> LinesWithoutTimes(std::string_view text);

// The tree-hash root of `contents` (4096-byte leaves, fan-out 128),
// computed here from whole buffers, apart from the tool's own code.
std::string ReferenceTreeRoot(std::string_view contents);
// Unpadded URL-safe base64 of a root.
std::string ReferenceRootText(std::string_view root);

// The manifest text for records given as (escaped JSON path text, contents).
struct ExpectedFile {
  std::string json_path;
  std::string contents;
};
std::string ExpectedManifest(const std::vector<ExpectedFile>& files);

// A temporary directory under /tmp (a files::ScopedTempDir, so also the
// working directory while it lives), removed with everything in it (also
// unreadable parts and trees deeper than PATH_MAX) when the value ends. The
// members take paths relative to it.
class TempTree {
 public:
  TempTree() = default;
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The directory's absolute, resolved path; empty when it could not be made.
  const std::string& path() const { return dir_.path(); }
  std::string Abs(std::string_view relative) const;

  // Each returns false on failure. Parents are created as needed.
  bool WriteFile(std::string_view relative, std::string_view contents) const;
  bool MakeDir(std::string_view relative) const;
  bool MakeLink(std::string_view relative, std::string_view target) const;
  bool MakeFifo(std::string_view relative) const;
  bool ReadFile(std::string_view relative, std::string* contents) const;
  // Hands each of `owned` ("." for the directory itself) to the user
  // "nobody" and takes every permission from each of `locked`, so that a
  // run as nobody can work in the tree but not read those.
  bool HandToNobody(const std::vector<std::string>& owned,
                    const std::vector<std::string>& locked) const;
  // The names in the directory itself, sorted.
  std::vector<std::string> ListNames() const;

 private:
  files::ScopedTempDir dir_;
};

}  // namespace run_harness

#endif  // TESTS_RUN_HARNESS_H_
