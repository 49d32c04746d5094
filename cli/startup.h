// Start-up: the steps both executables take from a command line to the
// run or the check it asks for, written once so that the two cannot drift
// apart.
//
//   1. ReadCommandLine: the parse (options.h); --help and --version are
//      answered there.
//   2. PrepareJob, in the process that walks: what the command line names
//      is looked at and made ready, in this order: the exclude files are
//      read and -m's path is made absolute, both from the directory the
//      command was started in; -m - is refused on a terminal; -C is
//      entered; the parts of a check are judged below it.
//      A process that only hashes what another one walks (payload-mpi's
//      other ranks) enters -C alone (EnterDirectory) and uses nothing else.
//   3. HashOptionsFor: how the tree is read and hashed.
//   4. DoJob: the check or the run.
//
// A refusal in steps 1 and 2 is one line (RefuseUsage) and kUsageError,
// with nothing walked or written. The steps return what went wrong; they
// never print but through RefuseUsage, so that a process that must stay
// silent (payload-mpi's ranks but 0) can take the same steps.
#ifndef CLI_STARTUP_H_
#define CLI_STARTUP_H_

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/progress_line.h"
#include "engine/hash_tree.h"
#include "files/path.h"
#include "walk/exclude.h"

namespace payload {

// What sets one executable apart from the other at start-up.
struct Tool {
  // Begins each usage error and the version line: "payload".
  const char* name;
  // The text of --help.
  std::string help;
  // What --version says after the name.
  const char* version;
  // Threads without -j: 0 for one per processor (ThreadsForThisProcess).
  unsigned default_jobs;
};

// Writes the usage error `line` on standard error, in the form GNU tools
// use: the line, then where to read more. Returns kUsageError.
int RefuseUsage(const Tool& tool, const std::string& line);

// Step 1. Parses `argv` into *options; true when there is a run or a check
// to do. False with *status the process is to exit with when the command
// line is refused (written on standard error when `speaks`) or was --help
// or --version (answered on standard output when `speaks`).
bool ReadCommandLine(const Tool& tool, bool speaks, int argc, char* const* argv, Options* options,
                     int* status);

// The threads a job reads and hashes on.
struct Threads {
  unsigned count = 1;
  // The count was not asked for with -j N (N > 0): where fewer threads can
  // start, the walk goes on with them without a warning.
  bool by_default = false;
};

// -j's number; with -j 0, or without -j when the tool's default is 0, the
// processors this process may use (ThreadsForThisProcess).
Threads ThreadsFor(const Options& options, unsigned default_jobs);

// A command line made ready to be carried out.
struct Job {
  Options options;
  walk::ExcludeRules excludes;
  // The manifest to write or read; empty for -m - (standard output for a
  // run, standard input for a check).
  files::FsPath manifest_path;
  // The parts of a check, as CheckParts made them; empty for the whole tree.
  std::vector<std::string> parts;
  // The directory worked in, made absolute (WorkingRoot).
  files::FsPath root;
  Threads threads;

  bool is_check() const { return options.command == Command::kCheck; }
};

// Step 2. Makes *job ready for `options` (a run or a check), with the
// working directory changed to -C's. False with *refusal holding one line
// for RefuseUsage: an exclude pattern or file that cannot be used; -m -
// with a terminal where the manifest would go (a run's standard output) or
// come from (a check's standard input); a manifest path that cannot be
// made absolute; a -C that cannot be entered; a part of a check that is
// empty or lies outside the directory. *job is then unspecified.
bool PrepareJob(const Options& options, unsigned default_jobs, Job* job, std::string* refusal);

// Enters -C, when the command line names one. 0, or the errno of the
// failure to enter it.
int EnterDirectory(const Options& options);

// The working directory as the root handed to the walk (ResolveRoot).
files::FsPath WorkingRoot();

// Step 3. The hashing options of `job`, telling `progress` (may be null).
// They point into `job`, which must outlive them.
HashTreeOptions HashOptionsFor(const Job& job, ProgressSink* progress);

// The exit statuses of a run: payload's 1 for a manifest written, or an
// MPI job's 0, which its launcher needs.
struct RunStatuses {
  int written;
  int not_written;
};

// For a run: from now on a failed allocation ends the process with
// `statuses.not_written` and a message that names the manifest
// (signals.h). Call before any thread starts. Nothing for a check, which
// sets its own when it begins.
void ExitWhenOutOfMemory(const Job& job, RunStatuses statuses);

// Step 4. Carries out `job` with `hash_options` (HashOptionsFor, to which
// a caller may add). Returns the exit status: a check's (check.h), or one
// of `statuses`. After a run that wrote its manifest, `progress` (may be
// null) shows its summary.
int DoJob(const Job& job, const HashTreeOptions& hash_options, ProgressLine* progress,
          RunStatuses statuses);

}  // namespace payload

#endif  // CLI_STARTUP_H_
