// LoadExcludes: the --exclude patterns and --exclude-from files of a
// command line made into the rules the walk takes (walk/exclude.h). It
// reads the files, so it runs after the parse and before the working
// directory changes: a relative FILE is taken from the directory the
// command was started in, as -m's is. A pattern or a file that cannot be
// used is a usage error, with nothing walked.
#ifndef CLI_EXCLUDE_OPTIONS_H_
#define CLI_EXCLUDE_OPTIONS_H_

#include <cstddef>
#include <string>

#include "cli/options.h"
#include "walk/exclude.h"

namespace payload {

// An exclude file longer than this is refused unread: a list of patterns
// is small, and a file of this size would cost every entry of the walk
// thousands of matches.
inline constexpr size_t kMaxExcludeFileBytes = size_t{1} << 20;

// Adds the patterns of `options` to *rules: --exclude's, then each
// --exclude-from file's lines (AddExcludeLines). False, with `error` holding
// one line (without newline) that names the pattern or the file and what
// was wrong, for a pattern ExcludeRules refuses or a file that cannot be
// read as a regular file of at most kMaxExcludeFileBytes; *rules then holds
// an unspecified part of the patterns.
bool LoadExcludes(const Options& options, walk::ExcludeRules* rules, std::string* error);

}  // namespace payload

#endif  // CLI_EXCLUDE_OPTIONS_H_
