/*
 * Checks how recorded and found files are compared and how the result is written, by running small
 * trees held in memory through CompareWithTree and FormatCheckReport and matching the whole report
 * text. Roots are one repeated byte, so no file has to be hashed. The comparison cases also hold
 * the counts against the differences, since the two come back separately. Leaving records out by
 * pattern and the NUL-terminated form are tested apart, on records and differences made by hand.
 */
#include "cli/check_diff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "walk/exclude.h"

namespace payload {
namespace {

// Two roots that differ.
constexpr char kA = 'a';
constexpr char kB = 'b';
// The UTF-8 bytes of U+FFFD, which the manifest holds in place of what is not well-formed in a
// name. It is a plain char array, so a std::string has to stand on the left of each + that joins
// it.
constexpr char kFffd[] = "\xEF\xBF\xBD";

struct Side {
  std::string path;
  char root;              // every byte of the root
  std::string name = {};  // on disk, when it is not `path`
};

// The same byte throughout makes two roots equal just when their letters are equal, so a case
// turns a file into a changed one by pairing kA with kB.
TreeRoot RootOf(char byte) {
  TreeRoot root;
  root.fill(byte);
  return root;
}

// One row of the comparison table. The last two members have defaults so that a row can end at
// report; a row that sets own_record has to write out unreadable first, as {} if need be, because
// the members are filled in order.
struct DiffCase {
  const char* name;
  std::vector<Side> recorded;  // in path order, as the reader gives them
  std::vector<Side> found;     // in any order
  std::string report;
  // The flag decides what happens to records below the path: {"d", true} stands for d/x and d/y/z,
  // while {"d", false} leaves d/x missing.
  std::vector<UnreadableEntry> unreadable = {};  // in any order
  // With sub/m.json here, payload.json is compared like any other file and comes out changed.
  std::string own_record = std::string(kManifestFileName);
};

// In the interleaved case a.txt sorts before a/b, since '.' is 0x2E and '/' is 0x2F: a matches,
// a.txt and c have no file, a/b and b have no record, and d has another root, which gives 4
// recorded, 1 changed, 2 missing and 2 added. In the case on the order of names, the bytes that
// follow x in the four lines are 0xC3, 0xEF, 0xF0 and 0xFF.
TEST(CompareWithTreeTest, ReportsEachDifferenceInPathOrder) {
  // The manifest text of both x\xFE and x\xFF, so two files on disk can share it. Records that
  // share it pair by position: roots a, b against b, a count as two changes, not as none.
  const std::string x = std::string("x") + kFffd;
  // Some literals below are split in two, as in "x\xF0" "a", because a hex escape takes in every
  // hex digit that follows and would swallow the a. Recorded entries have to be in byte order of
  // their paths, so d-x/y ('-' is 0x2D) stands before d/x.
  const DiffCase cases[] = {
      {"nothing at all",
       {},
       {},
       "files checked: 0, changed: 0, missing: 0, added: 0, unreadable: 0\n"},
      {"the same files",
       {{"a", kA}, {"b/c", kB}},
       {{"b/c", kB}, {"a", kA}},
       "files checked: 2, changed: 0, missing: 0, added: 0, unreadable: 0\n"},
      {"changed",
       {{"a", kA}, {"b", kA}},
       {{"a", kA}, {"b", kB}},
       "changed b\nfiles checked: 2, changed: 1, missing: 0, added: 0, unreadable: 0\n"},
      {"missing",
       {{"a", kA}, {"b", kA}},
       {{"b", kA}},
       "missing a\nfiles checked: 2, changed: 0, missing: 1, added: 0, unreadable: 0\n"},
      {"added",
       {{"b", kA}},
       {{"c", kB}, {"b", kA}, {"a", kA}},
       "added a\nadded c\nfiles checked: 1, changed: 0, missing: 0, added: 2, unreadable: 0\n"},
      {"all three, interleaved",
       {{"a", kA}, {"a.txt", kA}, {"c", kA}, {"d", kA}},
       {{"d", kB}, {"a/b", kA}, {"b", kA}, {"a", kA}},
       "missing a.txt\nadded a/b\nadded b\nmissing c\nchanged d\n"
       "files checked: 4, changed: 1, missing: 2, added: 2, unreadable: 0\n"},
      {"the manifest's own record is left out on both sides",
       {{"payload.json", kA}, {"z", kA}},
       {{"z", kA}, {"payload.json", kB}},
       "files checked: 1, changed: 0, missing: 0, added: 0, unreadable: 0\n"},
      {"... also when only one side has it",
       {{"payload.json", kA}},
       {},
       "files checked: 0, changed: 0, missing: 0, added: 0, unreadable: 0\n"},
      {"but not one of that name further down",
       {{"sub/payload.json", kA}},
       {{"payload.json", kA}},
       "missing sub/payload.json\n"
       "files checked: 1, changed: 0, missing: 1, added: 0, unreadable: 0\n"},
      {"paths are shown as base::PathWithBytesShown shows them",
       {{x, kA}},
       {{"a\nb\x7F\\", kA}, {x, kB}},
       "added a\\x0ab\\x7f\\\nchanged x\xef\xbf\xbd\n"
       "files checked: 1, changed: 1, missing: 0, added: 1, unreadable: 0\n"},
      {"repeated texts pair in their order",
       {{x, kA}, {x, kB}},
       {{x, kA}, {x, kB}},
       "files checked: 2, changed: 0, missing: 0, added: 0, unreadable: 0\n"},
      {"repeated texts in the other order differ, each shown by its name on disk",
       {{x, kA}, {x, kB}},
       {{x, kB, "x\xFE"}, {x, kA, "x\xFF"}},
       "changed x\\xfe\nchanged x\\xff\n"
       "files checked: 2, changed: 2, missing: 0, added: 0, unreadable: 0\n"},
      {"one of a repeated text gone: the missing one is shown by the manifest's text",
       {{x, kA}, {x, kB}},
       {{"w", kA}, {x, kA, "x\xFE"}},
       "added w\nmissing x\xef\xbf\xbd\nfiles checked: 2, changed: 0, missing: 1, added: 1, "
       "unreadable: 0\n"},
      // A line names a file as it is on disk, so that the user can tell
      // which one it is, however the manifest holds its name.
      {"a name that is not UTF-8, changed",
       {{x, kA}},
       {{x, kB, "x\xFF"}},
       "changed x\\xff\nfiles checked: 1, changed: 1, missing: 0, added: 0, unreadable: 0\n"},
      {"... added",
       {},
       {{x, kB, "x\xFF"}, {std::string("y") + kFffd, kA, "y\xEF\xBF\xBE"}},
       "added x\\xff\nadded y\\xef\\xbf\\xbe\n"
       "files checked: 0, changed: 0, missing: 0, added: 2, unreadable: 0\n"},
      {"... unreadable, recorded or not",
       {{x, kA}},
       {},
       "unreadable x\\xff\nunreadable z\\xc3\n"
       "files checked: 1, changed: 0, missing: 0, added: 0, unreadable: 2\n",
       {{x, false, "x\xFF"}, {std::string("z") + kFffd, true, "z\xC3"}}},
      {"... missing: the manifest's text is the only name it has",
       {{x, kA}},
       {},
       "missing x\xef\xbf\xbd\n"
       "files checked: 1, changed: 0, missing: 1, added: 0, unreadable: 0\n"},
      // x\xFF holds "x" U+FFFD, x\xF0a "x" U+FFFD "a": the texts sort the
      // other way round from the names.
      {"lines in the order of the names they show, not of the texts",
       {{x, kA}, {x + "a", kA}, {x + "b", kA}},
       {{x + "a", kB,
         "x\xF0"
         "a"},
        {x, kB, "x\xFF"},
        {"x\xC3\xA9", kA}},
       "added x\xC3\xA9\nmissing x\xef\xbf\xbd"
       "b\nchanged x\\xf0a\nchanged x\\xff\n"
       "files checked: 3, changed: 2, missing: 1, added: 1, unreadable: 0\n"},
      // What the walk saw and could not hash is a difference, recorded or not.
      {"an unreadable recorded file is unreadable, not missing",
       {{"a", kA}, {"b", kA}},
       {{"a", kA}},
       "unreadable b\nfiles checked: 2, changed: 0, missing: 0, added: 0, "
       "unreadable: 1\n",
       {{"b", false}}},
      {"an unreadable file not recorded",
       {{"a", kA}},
       {{"a", kA}},
       "unreadable p\nfiles checked: 1, changed: 0, missing: 0, added: 0, unreadable: 1\n",
       {{"p", false}}},
      {"an unlisted directory stands for the records below it",
       {{"d.txt", kA}, {"d/x", kA}, {"d/y/z", kA}, {"e", kA}},
       {{"d.txt", kA}},
       "unreadable d\nmissing e\n"
       "files checked: 4, changed: 0, missing: 1, added: 0, unreadable: 1\n",
       {{"d", true}}},
      {"but not for a record beside it with a longer name",
       {{"d-x/y", kA}, {"d/x", kA}},
       {},
       "unreadable d\nmissing d-x/y\n"
       "files checked: 2, changed: 0, missing: 1, added: 0, unreadable: 1\n",
       {{"d", true}}},
      {"an unreadable file of a directory's old name leaves its records missing",
       {{"d/x", kA}},
       {},
       "unreadable d\nmissing d/x\n"
       "files checked: 1, changed: 0, missing: 1, added: 0, unreadable: 1\n",
       {{"d", false}}},
      {"unreadable entries in any order, reported in path order",
       {{"b", kA}},
       {{"b", kA}},
       "unreadable a\nunreadable c\nunreadable q/r\n"
       "files checked: 1, changed: 0, missing: 0, added: 0, unreadable: 3\n",
       {{"q/r", false}, {"c", true}, {"a", false}}},
      {"an unreadable manifest of the same name is left out",
       {{"a", kA}},
       {{"a", kA}},
       "files checked: 1, changed: 0, missing: 0, added: 0, unreadable: 0\n",
       {{"payload.json", false}}},
      {"a repeated text: one read, one unreadable",
       {{x, kA}, {x, kB}},
       {{x, kA, "x\xFE"}},
       "unreadable x\\xff\n"
       "files checked: 2, changed: 0, missing: 0, added: 0, unreadable: 1\n",
       {{x, false, "x\xFF"}}},
      {"the manifest's own entry is left out on every side",
       {{"payload.json", kA}},
       {{"payload.json", kB}},
       "files checked: 0, changed: 0, missing: 0, added: 0, unreadable: 0\n",
       {{"payload.json", false}}},
      {"a manifest elsewhere in the tree: its entry is left out, payload.json is a file",
       {{"payload.json", kA}, {"sub/m.json", kA}},
       {{"payload.json", kB}, {"sub/m.json", kB}},
       "changed payload.json\nfiles checked: 1, changed: 1, missing: 0, added: 0, unreadable: 0\n",
       {},
       "sub/m.json"},
      {"a manifest outside the tree: nothing is left out",
       {{"payload.json", kA}},
       {},
       "missing payload.json\nfiles checked: 1, changed: 0, missing: 1, added: 0, unreadable: 0\n",
       {},
       ""},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> recorded;
    for (const Side& side : c.recorded) {
      ManifestRecord record;
      record.path = side.path;
      record.root = RootOf(side.root);
      recorded.push_back(record);
    }
    std::vector<FoundFile> found;
    for (const Side& side : c.found) {
      found.push_back({side.path, RootOf(side.root), side.name});
    }
    std::vector<Difference> differences;
    CheckCounts counts;
    CompareWithTree(recorded, found, c.unreadable, &differences, &counts, c.own_record);
    EXPECT_EQ(FormatCheckReport(differences, counts), c.report);
    // Each difference is counted under exactly one kind, so the four counts add up to the number
    // of lines before the summary; recorded counts records and stays out of the sum. The
    // interleaved case gives 1 + 2 + 2 + 0 = 5.
    EXPECT_EQ(differences.size(),
              counts.changed + counts.missing + counts.added + counts.unreadable);
  }
}

struct LeaveOutCase {
  const char* name;
  std::vector<const char*> patterns;
  std::vector<const char*> kept;
};

// The records of a.tmp, b/c, b/d.tmp, mnt/e, mnt/f/g, mntx and mnt, left
// out by patterns (names at any depth, whole paths, what lies below a
// directory); the rest keep their order. Nothing else is left out: the
// records below a directory that -x does not enter are looked for.
TEST(LeaveOutExcludedTest, DropsWhatThePatternsLeaveOut) {
  // mntx begins with the text of mnt but is no path below it, so it has to stay when mnt is left
  // out. No record is named mnt/f, yet that pattern still has to drop mnt/f/g.
  const std::vector<const char*> paths = {"a.tmp", "b/c",     "b/d.tmp", "mnt",
                                          "mnt/e", "mnt/f/g", "mntx"};
  const LeaveOutCase cases[] = {
      {"nothing left out", {}, paths},
      {"a name at any depth", {"*.tmp"}, {"b/c", "mnt", "mnt/e", "mnt/f/g", "mntx"}},
      {"a directory and all below", {"mnt"}, {"a.tmp", "b/c", "b/d.tmp", "mntx"}},
      {"a whole path", {"mnt/f"}, {"a.tmp", "b/c", "b/d.tmp", "mnt", "mnt/e", "mntx"}},
      {"both", {"*.tmp", "mnt/f"}, {"b/c", "mnt", "mnt/e", "mntx"}},
  };
  for (const LeaveOutCase& c : cases) {
    SCOPED_TRACE(c.name);
    walk::ExcludeRules excludes;
    std::string error;
    // ASSERT ends the whole test when a pattern is refused: with a rule absent, the list compared
    // below would say nothing about LeaveOutExcluded.
    for (const char* pattern : c.patterns) ASSERT_TRUE(excludes.Add(pattern, &error)) << error;
    std::vector<ManifestRecord> recorded;
    for (const char* path : paths) {
      ManifestRecord record;
      record.path = path;
      recorded.push_back(record);
    }
    LeaveOutExcluded(&excludes, &recorded);
    std::vector<std::string> kept;
    for (const ManifestRecord& record : recorded) kept.push_back(record.path);
    // Comparing vectors checks the order as well as the contents, and the conversion to
    // std::string makes it compare texts rather than pointers. For *.tmp with mnt/f, the seven
    // records lose a.tmp, b/d.tmp and mnt/f/g, and four are left.
    EXPECT_EQ(kept, std::vector<std::string>(c.kept.begin(), c.kept.end()));
  }
}

// With -z every record ends in a NUL, the summary's too, and a name is
// its bytes: a line feed, a backslash, an escape or a byte that is not
// UTF-8 is written as it is, where the lines show it as \x and two digits.
TEST(FormatCheckReportTest, NullTerminatedRecordsHoldTheNamesAsTheirBytes) {
  // The names are not in byte order, new before back, and the expected text keeps them so: the
  // order is settled by the comparison, not by the formatter.
  const std::vector<Difference> differences = {
      {DifferenceKind::kAdded, "new\nline"},
      {DifferenceKind::kChanged, "back\\slash"},
      {DifferenceKind::kMissing, "gone\x1b[2J"},
      {DifferenceKind::kUnreadable, "bad\xff\xfe"},
  };
  CheckCounts counts;
  counts.recorded = 3;
  counts.changed = 1;
  counts.missing = 1;
  counts.added = 1;
  counts.unreadable = 1;
  const char summary[] = "files checked: 3, changed: 1, missing: 1, added: 1, unreadable: 1";
  std::string records;
  for (const char* record : {"added new\nline", "changed back\\slash", "missing gone\x1b[2J",
                             "unreadable bad\xff\xfe", summary}) {
    records += record;
    // Added as a char: appending the literal "\0" as a C string would add nothing, since it ends
    // at its first NUL.
    records += '\0';
  }
  EXPECT_EQ(FormatCheckReport(differences, counts, ReportFormat::kNullTerminated), records);
  std::string lines =
      "added new\\x0aline\nchanged back\\slash\nmissing gone\\x1b[2J\n"
      "unreadable bad\\xff\\xfe\n";
  lines += summary;
  lines += '\n';
  EXPECT_EQ(FormatCheckReport(differences, counts, ReportFormat::kLines), lines);
  // Without differences the summary is still written and still ends in a NUL, so a reader that
  // splits at NUL gets one record rather than none.
  std::string empty = "files checked: 0, changed: 0, missing: 0, added: 0, unreadable: 0";
  empty += '\0';
  EXPECT_EQ(FormatCheckReport({}, CheckCounts(), ReportFormat::kNullTerminated), empty);
}

}  // namespace
}  // namespace payload
