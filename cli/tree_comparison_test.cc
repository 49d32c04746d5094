// TreeComparison against CompareWithTree on random trees: the files and
// entries given in the walk's order, one at a time, beside the records in
// path order, give the same report and counts as the three sides held
// whole and sorted; with names that are no UTF-8 (held with U+FFFD, some
// meeting on one text), names that sort around a directory's ("d", "d.x",
// "d b", "d0"), directories that could not be listed or whose listing
// broke off, unreadable files, and the manifest's own record.
#include "cli/tree_comparison.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/string_escape.h"
#include "manifest/manifest_reader.h"
#include "manifest/manifest_text.h"
#include "walk/dir_listing.h"

namespace payload {
namespace {

// One entry of a random tree, as the walk would meet it.
struct Node {
  enum Kind { kFile, kUnreadableFile, kDirectory, kUnlisted, kBrokenOff } kind = kFile;
  char root = 0;  // a file's content, standing for its root
  std::map<std::string, std::unique_ptr<Node>> children;
};

constexpr const char* kNames[] = {"d",  "d.x", "d b", "d0", "e",        "\xff",
                                  "\xc3", "\xef\xbf\xbd", "payload.json", "a\xfe", "a\xfd"};

void Fill(Node* dir, int depth, std::mt19937* random) {
  const int count = static_cast<int>((*random)() % 5);
  for (int i = 0; i < count; ++i) {
    auto node = std::make_unique<Node>();
    const unsigned kind = (*random)() % 10;
    node->kind = depth < 2 && kind < 3   ? Node::kDirectory
                 : depth < 2 && kind < 4 ? Node::kUnlisted
                 : depth < 2 && kind < 5 ? Node::kBrokenOff
                 : kind < 6              ? Node::kUnreadableFile
                                         : Node::kFile;
    node->root = static_cast<char>('0' + (*random)() % 2);
    if (node->kind == Node::kDirectory || node->kind == Node::kBrokenOff) {
      Fill(node.get(), depth + 1, random);
    }
    dir->children[kNames[(*random)() % std::size(kNames)]] = std::move(node);
  }
}

std::string Text(const std::string& path) {
  std::string text;
  base::ReadsBackUnchanged(path, &text);
  return text;
}

TreeRoot RootOf(char content) {
  TreeRoot root{};
  root[0] = content;
  return root;
}

// One thing the walk reports, in its order.
struct Event {
  bool found;
  FoundFile file;
  UnreadableEntry entry;
};

// The walk's reports for the tree below `dir` at `path`, in its order:
// entries sorted as the listing sorts them, a directory's own report (it
// could not be listed, or not all of it) before its entries.
void Walk(const Node& dir, const std::string& path, std::vector<Event>* events) {
  std::vector<std::pair<std::string, const Node*>> entries;
  for (const auto& [name, node] : dir.children) entries.emplace_back(name, node.get());
  const auto is_dir = [](const Node* node) {
    return node->kind == Node::kDirectory || node->kind == Node::kUnlisted ||
           node->kind == Node::kBrokenOff;
  };
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return walk::NameSortsBefore(a.first, is_dir(a.second), b.first, is_dir(b.second));
  });
  for (const auto& [name, node] : entries) {
    const std::string full = path.empty() ? name : path + "/" + name;
    Event event;
    const std::string text = Text(full);
    switch (node->kind) {
      case Node::kFile:
        event.found = true;
        event.file.path = text;
        if (text != full) event.file.name = full;
        event.file.root = RootOf(node->root);
        events->push_back(event);
        break;
      case Node::kUnreadableFile:
      case Node::kUnlisted:
      case Node::kBrokenOff:
        event.found = false;
        event.entry.path = text;
        if (text != full) event.entry.name = full;
        event.entry.is_directory = node->kind != Node::kUnreadableFile;
        events->push_back(event);
        if (node->kind == Node::kBrokenOff) Walk(*node, full, events);
        break;
      case Node::kDirectory:
        Walk(*node, full, events);
        break;
    }
  }
}

// Records of a manifest for the tree as it was: some of the files, with
// their roots or others, and some paths the tree lacks; in path order,
// equal texts (only those with U+FFFD) in a random order among themselves.
std::vector<ManifestRecord> Records(const std::vector<Event>& events, std::mt19937* random) {
  std::vector<ManifestRecord> records;
  std::vector<std::string> seen;
  const auto add = [&](const std::string& path, char content) {
    const bool repeats = std::find(seen.begin(), seen.end(), path) != seen.end();
    if (repeats && path.find("\xef\xbf\xbd") == std::string::npos) return;
    seen.push_back(path);
    ManifestRecord record;
    record.path = path;
    record.root = RootOf(content);
    records.push_back(record);
  };
  for (const Event& event : events) {
    if ((*random)() % 4 == 0) continue;
    add(event.found ? event.file.path : event.entry.path, static_cast<char>('0' + (*random)() % 2));
  }
  for (const char* extra : {"d", "d/x", "d.x/y", "\xef\xbf\xbd", "e/\xef\xbf\xbd", "zz"}) {
    if ((*random)() % 3 == 0) add(extra, '0');
  }
  std::shuffle(records.begin(), records.end(), *random);
  std::stable_sort(records.begin(), records.end(),
                   [](const ManifestRecord& a, const ManifestRecord& b) { return a.path < b.path; });
  return records;
}

// The records of a manifest file written as a run writes it, read again
// as a check reads them: each record's bytes at hand, and a record taken
// unread when they are a file's text.
class ManifestFileSource : public RecordSource {
 public:
  explicit ManifestFileSource(const std::vector<ManifestRecord>& records)
      : fd_(memfd_create("manifest", MFD_CLOEXEC)) {
    std::string text = "{\"block_size\":4096,\"files\":[";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i > 0) text += ',';
      AppendRecordText(records[i].path, std::string_view(records[i].root.data(), 32), &text);
    }
    text += "],\"format\":\"treehash\",\"hash_block_size\":4096}";
    EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ManifestError error;
    const ManifestJudgement judgement = JudgeManifest(fd_, &error);
    EXPECT_EQ(judgement.verdict, ManifestJudgement::kInOrder) << FormatManifestError(error);
    EXPECT_TRUE(judgement.compact);
    stream_ = std::make_unique<ManifestRecordStream>(fd_, judgement);
  }
  ~ManifestFileSource() override { close(fd_); }
  bool Next(ManifestRecord* record) override { return stream_->Next(record); }
  std::string_view text() const override { return stream_->text(); }
  bool TakeIfNext(std::string_view text, std::string_view path) override {
    return stream_->TakeIfNext(text, path);
  }
  bool changed() const { return stream_->changed(); }

 private:
  const int fd_;
  std::unique_ptr<ManifestRecordStream> stream_;
};

// The walk's events given to `comparison`, its files as the texts of their
// records when `as_text`; the report of what it finds.
std::string Compare(const std::vector<Event>& events, bool as_text, TreeComparison* comparison) {
  for (const Event& event : events) {
    if (!event.found) {
      comparison->Unreadable(event.entry);
    } else if (!as_text) {
      comparison->Found(event.file);
    } else {
      std::string text;
      const std::string& name = event.file.name.empty() ? event.file.path : event.file.name;
      AppendRecordText(name, std::string_view(event.file.root.data(), 32), &text);
      comparison->FoundText(text, event.file.name);
    }
  }
  std::vector<Difference> differences;
  CheckCounts counts;
  comparison->Finish(&differences, &counts);
  return FormatCheckReport(differences, counts);
}

TEST(TreeComparisonTest, GivesWhatTheWholeComparisonGives) {
  std::mt19937 random(2027);
  size_t differences_seen = 0;
  size_t matched_by_text = 0;
  for (int round = 0; round < 4000; ++round) {
    Node root;
    root.kind = Node::kDirectory;
    Fill(&root, 0, &random);
    std::vector<Event> events;
    Walk(root, "", &events);
    const std::vector<ManifestRecord> records = Records(events, &random);
    const std::string own = random() % 2 == 0 ? "payload.json" : "";

    std::vector<FoundFile> found;
    std::vector<UnreadableEntry> unreadable;
    for (const Event& event : events) {
      if (event.found) {
        found.push_back(event.file);
      } else {
        unreadable.push_back(event.entry);
      }
    }
    std::vector<Difference> expected;
    CheckCounts expected_counts;
    CompareWithTree(records, found, unreadable, &expected, &expected_counts, own);

    VectorRecordSource source(records);
    TreeComparison comparison(&source, own);
    for (const Event& event : events) {
      if (event.found) {
        comparison.Found(event.file);
      } else {
        comparison.Unreadable(event.entry);
      }
    }
    std::vector<Difference> actual;
    CheckCounts actual_counts;
    comparison.Finish(&actual, &actual_counts);

    // The same, each line given as soon as its place is known: the same
    // lines in the same order, none left for Finish.
    VectorRecordSource streamed_source(records);
    std::vector<Difference> streamed;
    TreeComparison streaming(&streamed_source, own,
                             [&streamed](const Difference& line) { streamed.push_back(line); });
    for (const Event& event : events) {
      if (event.found) {
        streaming.Found(event.file);
      } else {
        streaming.Unreadable(event.entry);
      }
    }
    std::vector<Difference> left;
    CheckCounts streamed_counts;
    streaming.Finish(&left, &streamed_counts);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(FormatCheckReport(streamed, streamed_counts), FormatCheckReport(actual, actual_counts));

    const std::string want = FormatCheckReport(expected, expected_counts);
    const std::string got = FormatCheckReport(actual, actual_counts);
    std::string walked;
    for (const Event& event : events) {
      walked += (event.found ? "F " + event.file.path
                             : (event.entry.is_directory ? "D " : "U ") + event.entry.path) +
                "\n";
    }
    std::string recorded;
    for (const ManifestRecord& record : records) recorded += record.path + "\n";
    ASSERT_EQ(got, want) << "walked:\n" << walked << "recorded:\n" << recorded;
    differences_seen += expected.size();

    // The files as the texts of their records: against a manifest file
    // that has each record's bytes, most are matched by them alone; against
    // records that have none, every text is read back. The same report.
    ManifestFileSource file_source(records);
    TreeComparison by_file_text(&file_source, own);
    ASSERT_EQ(Compare(events, true, &by_file_text), want)
        << "walked:\n" << walked << "recorded:\n" << recorded;
    EXPECT_FALSE(file_source.changed());
    matched_by_text += by_file_text.matched_by_text();
    VectorRecordSource no_text_source(records);
    TreeComparison without_text(&no_text_source, own);
    ASSERT_EQ(Compare(events, true, &without_text), want)
        << "walked:\n" << walked << "recorded:\n" << recorded;
    EXPECT_EQ(without_text.matched_by_text(), 0u);
  }
  // The trees gave differences of every kind to compare, and records
  // matched by their texts.
  EXPECT_GT(differences_seen, 4000u);
  EXPECT_GT(matched_by_text, 400u);
}

// A line is given as soon as nothing still to come can sort before it:
// on a table of walks, the lines given before the walk ends. A line waits
// for the record at the head ("added c2" until the record "d" is passed
// by nothing), for the walk to pass where a directory could come late
// before it ("missing d" until "d/", where an unlisted "d" makes it its
// own line), and, from a text with U+FFFD on, to the end.
TEST(TreeComparisonTest, GivesEachLineAsSoonAsItsPlaceIsKnown) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Step {
    std::string path;
    char root;      // '0' or '1' for a file found; 'U' unreadable; 'D' unlisted
    std::string name = {};  // on disk, when not the path
  };
  struct Case {
    const char* name;
    std::vector<std::string> records;  // each with root '0'
    std::vector<Step> walk;
    std::string given;  // the report's lines given before Finish
  };
  const std::vector<Case> kCases = {
      {"in order", {"a", "b", "c", "d"}, {{"b", '1'}, {"c2", '0'}},
       "missing a\nchanged b\nmissing c\n"},
      {"the last line waits for the next entry", {"a"}, {{"a", '1'}}, ""},
      {"and is given at it", {"a"}, {{"a", '1'}, {"b", '0'}}, "changed a\n"},
      {"a name that a late directory would precede", {"d", "d.txt"}, {{"d.txt", '1'}}, ""},
      {"the late directory takes the record's line", {"d", "d.txt", "e"},
       {{"d.txt", '1'}, {"d", 'D'}, {"e", '0'}}, "unreadable d\nchanged d.txt\n"},
      {"an unreadable file", {"a", "b"}, {{"a", 'U'}, {"b", '0'}, {"c", '0'}},
       "unreadable a\n"},
      {"a text with U+FFFD holds what follows it", {"a", "b", "c", "x" + fffd},
       {{"a", '1'}, {"b", '1'}, {"c", '1'}, {"y", '0'}}, "changed a\nchanged b\nchanged c\n"},
      {"a name on disk set aside holds what follows it", {"a", "b", "c"},
       {{"a", '1'}, {"b" + fffd, '0', "b\xff"}, {"c", '1'}, {"d", '0'}},
       "changed a\nmissing b\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records;
    for (const std::string& path : c.records) {
      ManifestRecord record;
      record.path = path;
      record.root.fill('0');
      records.push_back(record);
    }
    VectorRecordSource source(records);
    std::string given;
    TreeComparison comparison(&source, "payload.json", [&given](const Difference& line) {
      given += FormatCheckReport({line}, CheckCounts());
      given.erase(given.rfind("files checked"));
    });
    for (const Step& step : c.walk) {
      if (step.root == 'U' || step.root == 'D') {
        UnreadableEntry entry;
        entry.path = step.path;
        entry.name = step.name;
        entry.is_directory = step.root == 'D';
        comparison.Unreadable(entry);
      } else {
        FoundFile file;
        file.path = step.path;
        file.name = step.name;
        file.root.fill(step.root);
        comparison.Found(file);
      }
    }
    EXPECT_EQ(given, c.given);
    // The rest at the end, in the order the whole comparison gives.
    std::vector<Difference> left;
    CheckCounts counts;
    comparison.Finish(&left, &counts);
    EXPECT_TRUE(left.empty());
  }
}

// What is held does not grow with the differences: a walk of many files
// that are all added, or all changed, holds at most the last one's line.
TEST(TreeComparisonTest, HoldsNoMoreLinesAsTheDifferencesGrow) {
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "changed" : "added");
    std::vector<ManifestRecord> records;
    std::vector<std::string> paths;
    for (int i = 0; i < 20000; ++i) paths.push_back("dir/file" + std::to_string(100000 + i));
    if (recorded) {
      for (const std::string& path : paths) {
        ManifestRecord record;
        record.path = path;
        record.root.fill('0');
        records.push_back(record);
      }
    }
    VectorRecordSource source(records);
    size_t given = 0;
    size_t most_held = 0;
    TreeComparison comparison(&source, "payload.json", [&given](const Difference&) { ++given; });
    for (const std::string& path : paths) {
      FoundFile file;
      file.path = path;
      file.root.fill('1');
      comparison.Found(file);
      most_held = std::max(most_held, comparison.held());
    }
    EXPECT_LE(most_held, 1u);
    EXPECT_EQ(given, paths.size() - 1);
    std::vector<Difference> left;
    CheckCounts counts;
    comparison.Finish(&left, &counts);
    EXPECT_EQ(given, paths.size());
  }
}

}  // namespace
}  // namespace payload
