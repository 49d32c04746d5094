// The comparison at the heart of a check: the records of a manifest
// against the files found in the tree now, matched on the path text as the
// manifest holds it, and the report of what differs. Pure: it reads and
// writes nothing.
//
// The report has one line per difference, in byte order of the path text,
// each a fixed word, a space and the path with every byte outside printable
// ASCII written as \x and two hex digits:
//   changed <path>   recorded and found, with another root hash
//   missing <path>   recorded, but not found (gone, or unreadable now)
//   added <path>     found, but not recorded
// and then one summary line, always in this form:
//   files checked: <recorded>, changed: <c>, missing: <m>, added: <a>
// where <recorded> counts the manifest's records. The manifest's own record
// ("payload.json" at the top) is left out on both sides: a run lists the
// manifest it replaces, so it can never match.
#ifndef TOOLS_PAYLOAD_CHECK_DIFF_H_
#define TOOLS_PAYLOAD_CHECK_DIFF_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/manifest_reader.h"

namespace payload {

// A file of the tree as a manifest written now would record it.
struct FoundFile {
  std::string path;  // the text the manifest would hold
  TreeRoot root{};
};

enum class DifferenceKind { kChanged, kMissing, kAdded };

struct Difference {
  DifferenceKind kind;
  std::string path;  // as the manifest holds it (or would)
};

struct CheckCounts {
  size_t recorded = 0;
  size_t changed = 0;
  size_t missing = 0;
  size_t added = 0;
};

// Compares `recorded` (ordered by path, as ReadManifest gives it) with
// `found` (in any order; sorted here). Records and files that share a path
// text are paired in their order. Fills `differences` (cleared first) in
// path order and `counts`.
void CompareWithTree(const std::vector<ManifestRecord>& recorded, std::vector<FoundFile> found,
                     std::vector<Difference>* differences, CheckCounts* counts);

// The report text: the difference lines and the summary line, each ending
// in a line feed.
std::string FormatCheckReport(const std::vector<Difference>& differences,
                              const CheckCounts& counts);

}  // namespace payload

#endif  // TOOLS_PAYLOAD_CHECK_DIFF_H_
