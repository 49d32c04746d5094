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
// compares them.
//
// Each line is given as soon as no line still to come can sort before it,
// so that what is held does not grow with the differences: a line waits
// only while (1) the record at the head of the manifest's stream could
// still make a line before it, (2) a directory not yet reached could be
// an unlisted one that comes late before it (for a name "d.txt" the walk
// must have passed "d/"), or (3) a text with U+FFFD set aside, whose lines
// are known only at the end, sorts at or before it. Without such texts a
// line is held only until the walk passes it; with one, every line from
// the first such name on is held to the end.
//
// A file may also come as the text of its record (FoundText), as a run
// would write it: most often it is byte for byte the text the manifest
// holds for the record at the head of its stream, which is then that
// record found unchanged, with neither read back (the record is taken
// from the source unread, RecordSource::TakeIfNext). Any other text is
// read back into the path and root it stands for and compared as a file
// is, the name on disk given with it where the text's path had to have
// U+FFFD put in.
#ifndef CLI_TREE_COMPARISON_H_
#define CLI_TREE_COMPARISON_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/check_diff.h"

namespace payload {

class TreeComparison {
 public:
  // Receives each line, in the order of the report.
  using LineFn = std::function<void(const Difference& line)>;

  // `recorded`: the records in path order; `own_record` as for
  // CompareWithTree. With `on_line`, each line goes there as soon as its
  // place is known; without, Finish gives them all.
  TreeComparison(RecordSource* recorded, std::string own_record, LineFn on_line = nullptr);

  // A file the walk found, or an entry it saw and could not hash, in the
  // order the walk gives them.
  void Found(FoundFile file);
  void Unreadable(UnreadableEntry entry);
  // A file the walk found, as the text AppendRecordText (manifest_text.h)
  // made of its record, and, when its path had U+FFFD put in, its path on
  // disk (else empty). REQUIRES: IsRecordText(text), a fatal check where
  // the text is read back.
  void FoundText(std::string_view text, std::string_view disk_path);

  // After the walk: the records not yet compared, then every difference
  // not yet given to `on_line` (without one: every difference), in the
  // order of the names the lines show, and the counts.
  void Finish(std::vector<Difference>* differences, CheckCounts* counts);

  // How many lines are held, their place not yet known.
  size_t held() const { return held_.size(); }
  // How many files matched their record by its text alone.
  size_t matched_by_text() const { return matched_by_text_; }

 private:
  // Takes, alone, the records whose text comes before `text`.
  void PassRecordsBefore(const std::string& text);
  // Takes the record at the head alone: missing, unless below a directory
  // that could not be listed.
  void TakeRecordAlone();
  // Reads the next record into head_, passing over those compared apart.
  void NextRecord();
  // Whether there is a record at the head, read first if it is not yet.
  bool HaveHead();
  // A line whose place may not be known yet.
  void Hold(DifferenceKind kind, std::string name);
  // Gives every held line whose place is known, in order.
  void GiveKnown();
  // The walk has given the entry whose name on disk is `name`.
  void WalkedTo(const std::string& name, bool unlisted_directory);
  // A text with U+FFFD set aside: its lines sort no earlier than `name`.
  void SetAside(const std::string& name);
  // An unlisted directory that came after entries whose texts follow its
  // own: the record of its text, if any, was taken for missing.
  void LateDirectory(UnreadableEntry entry);

  RecordSource* const recorded_;
  const std::string own_record_;
  // The next record of the manifest, once read (head_known_): a record
  // matched by its text alone leaves the next one unread, to be taken
  // unread too.
  ManifestRecord head_;
  bool have_head_ = false;
  bool head_known_ = false;
  // The manifest's text of head_, where the source has it (valid until its
  // next record is taken); empty otherwise.
  std::string_view head_text_;
  size_t matched_by_text_ = 0;
  // The text of the last entry of the walk compared in order.
  std::string last_text_;
  std::set<std::string> unlisted_;
  // Texts with U+FFFD, on each side, compared at the end.
  std::vector<ManifestRecord> odd_records_;
  std::vector<FoundFile> odd_found_;
  std::vector<UnreadableEntry> odd_unreadable_;
  const LineFn on_line_;
  // The lines held, by name; lines of one name in the order they came.
  std::multimap<std::string, DifferenceKind> held_;
  // Where the walk is, by the names on disk: the last entry given (an
  // unlisted directory stands where its entries would be, as "d/").
  std::string walked_to_;
  // The least name a line of the texts set aside could have.
  std::string set_aside_least_;
  bool any_set_aside_ = false;
  std::vector<Difference> given_;  // Without on_line_: every line given.
  CheckCounts counts_;
};

}  // namespace payload

#endif  // CLI_TREE_COMPARISON_H_
