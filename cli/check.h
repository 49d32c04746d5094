// CheckTree: `payload --check`, the check of a tree against its manifest
// ("payload.json" in the directory, the one -m names, or standard input),
// of the whole tree or of the parts named. It walks, reads and
// hashes exactly as a run does (HashTree, with the same refusals and the
// same log lines for what cannot be read), so a check never disagrees with
// a fresh run, and compares record by record on the path text as the
// manifest holds it. It writes nothing to the tree.
//
// The report goes to standard output (none with -q) in the form CompareWithTree documents
// (check_diff.h). The exit status follows diff(1) and cmp(1); a run, by
// contrast, keeps its own status of 1 when its manifest was written.
#ifndef CLI_CHECK_H_
#define CLI_CHECK_H_

#include <cstdio>
#include <string>
#include <vector>

#include "files/path.h"
#include "engine/hash_tree.h"
#include "cli/options.h"
#include "cli/check_diff.h"

namespace payload {

inline constexpr int kCheckMatches = 0;  // the tree matches the manifest
inline constexpr int kCheckDiffers = 1;  // it differs; the report says how
// The check could not be made: no readable manifest, or one that is not of
// the shape this tool writes. One ERROR line says what and where; nothing
// is walked and the report is not written.
inline constexpr int kCheckFailed = 2;

// What a check reads and writes, besides the tree.
struct CheckRequest {
  // The manifest to read; empty to read it from standard input (-m -).
  files::FsPath manifest_path;
  // When not empty, only these parts of the tree are checked, each a path
  // below the root as CheckParts makes it: the walk is limited to them
  // (walk::PathScope), and so are the manifest's records, the report and
  // its counts. A part that is neither in the tree nor in the manifest is
  // one ERROR line and kCheckFailed, before anything is walked: a mistyped
  // path would otherwise pass unseen.
  std::vector<std::string> parts = {};
  // Where the report goes once hashing is over; null for nowhere (the
  // status alone tells).
  FILE* report_stream = nullptr;
  ReportFormat format = ReportFormat::kLines;
};

// The request a command line makes: the report on standard output unless
// -q, in the form -z asks for.
CheckRequest CheckRequestFor(const Options& options, files::FsPath manifest_path,
                             std::vector<std::string> parts);

// The check of the tree below `root` (made absolute by the caller, as a run
// does) against the manifest `request` names, hashed with `options` as a
// run hashes. Returns the exit status; kCheckFailed also when the report
// could not be written in full.
int CheckTree(const CheckRequest& request, const files::FsPath& root,
              const HashTreeOptions& options);

}  // namespace payload

#endif  // CLI_CHECK_H_
