// TreeComparison: the comparison of a check done where the walk's records
// are made, as the walk gives them, beside the manifest's records read in
// order, so that neither side is ever held whole: what CompareWithTree
// (check_diff.h) gives for the same records, files and entries, line for
// line and count for count.
//
// The walk gives files in the byte order of their paths, which is the
// order of the texts a manifest holds for them, with two exceptions, both
// rare: a directory that could not be listed comes where its entries would
// have (as if its name ended in "/"), after a name such as "d.txt" that it
// precedes as "d"; and a name that is not well-formed UTF-8 is held with
// U+FFFD, whose text sorts elsewhere than its bytes. The first is put
// right when it comes (a record "d" already taken for missing is the
// directory's "unreadable" line instead); the texts that hold U+FFFD, on
// every side, are set aside and compared at the end as CompareWithTree
// compares them. The lines are kept until the end and given in the order
// of their names, the summary last.
#ifndef CLI_TREE_COMPARISON_H_
#define CLI_TREE_COMPARISON_H_

#include <set>
#include <string>
#include <vector>

#include "cli/check_diff.h"

namespace payload {

class TreeComparison {
 public:
  // `recorded`: the records in path order; `own_record` as for
  // CompareWithTree.
  TreeComparison(RecordSource* recorded, std::string own_record);

  // A file the walk found, or an entry it saw and could not hash, in the
  // order the walk gives them.
  void Found(FoundFile file);
  void Unreadable(UnreadableEntry entry);

  // After the walk: the records not yet compared, then every difference,
  // in the order of the names the lines show, and the counts.
  void Finish(std::vector<Difference>* differences, CheckCounts* counts);

 private:
  // Takes, alone, the records whose text comes before `text`.
  void PassRecordsBefore(const std::string& text);
  // Takes the record at the head alone: missing, unless below a directory
  // that could not be listed.
  void TakeRecordAlone();
  void NextRecord();
  // An unlisted directory that came after entries whose texts follow its
  // own: the record of its text, if any, was taken for missing.
  void LateDirectory(UnreadableEntry entry);

  RecordSource* const recorded_;
  const std::string own_record_;
  ManifestRecord head_;
  bool have_head_ = false;
  // The text of the last entry of the walk compared in order.
  std::string last_text_;
  std::set<std::string> unlisted_;
  // Texts with U+FFFD, on each side, compared at the end.
  std::vector<ManifestRecord> odd_records_;
  std::vector<FoundFile> odd_found_;
  std::vector<UnreadableEntry> odd_unreadable_;
  std::vector<Difference> differences_;
  CheckCounts counts_;
};

}  // namespace payload

#endif  // CLI_TREE_COMPARISON_H_
