#include "cli/tree_comparison.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "logging/checks.h"
#include "manifest/manifest_text.h"

namespace payload {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool HoldsReplacement(const std::string& text) {
  return text.find(kReplacementCharacter) != std::string::npos;
}

// Whether `path` lies below one of `directories`: each of its leading
// components is looked up.
bool BelowOneOf(const std::string& path, const std::set<std::string>& directories) {
  if (directories.empty()) return false;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (directories.count(path.substr(0, slash)) != 0) return true;
  }
  return false;
}

std::string NameOf(std::string* path, std::string* name) {
  return std::move(name->empty() ? *path : *name);
}

class VectorRecords : public RecordSource {
 public:
  explicit VectorRecords(std::vector<ManifestRecord>* records) : records_(records) {}
  bool Next(ManifestRecord* record) override {
    if (next_ >= records_->size()) return false;
    *record = std::move((*records_)[next_++]);
    return true;
  }

 private:
  std::vector<ManifestRecord>* records_;
  size_t next_ = 0;
};

// The least name from which on the walk must have gone before the line
// named `name` can be given: an unlisted directory "d" comes where its
// entries would ("d/"), after every name "d" followed by a byte below '/'
// ("d.txt", "d b"), and its line goes before them; the directory may also
// be `name` itself, recorded as a file and taken for missing. Of all the
// directories that could come late before `name`, the shortest comes
// last, so the walk must have passed it.
std::string WalkedPast(const std::string& name) {
  size_t at = 0;
  while (at < name.size() && static_cast<unsigned char>(name[at]) >= '/') ++at;
  std::string past = name.substr(0, at);
  past += '/';
  return past;
}

}  // namespace

TreeComparison::TreeComparison(RecordSource* recorded, std::string own_record, LineFn on_line)
    : recorded_(recorded), own_record_(std::move(own_record)), on_line_(std::move(on_line)) {}

bool TreeComparison::HaveHead() {
  if (!head_known_) NextRecord();
  return have_head_;
}

void TreeComparison::NextRecord() {
  head_known_ = true;
  head_text_ = std::string_view();
  for (;;) {
    have_head_ = recorded_->Next(&head_);
    if (!have_head_) return;
    if (head_.path == own_record_) continue;
    if (!HoldsReplacement(head_.path)) {
      head_text_ = recorded_->text();
      return;
    }
    SetAside(head_.path);
    odd_records_.push_back(std::move(head_));
  }
}

void TreeComparison::SetAside(const std::string& name) {
  if (!any_set_aside_ || name < set_aside_least_) set_aside_least_ = name;
  any_set_aside_ = true;
}

void TreeComparison::Hold(DifferenceKind kind, std::string name) {
  held_.emplace(std::move(name), kind);
}

void TreeComparison::WalkedTo(const std::string& name, bool unlisted_directory) {
  walked_to_ = name;
  if (unlisted_directory) walked_to_ += '/';
}

void TreeComparison::GiveKnown() {
  while (!held_.empty()) {
    const auto first = held_.begin();
    const std::string& name = first->first;
    // A record still to come, a line set aside, or a directory that may
    // still come late could each make a line before it. (The first is
    // implied by the walk's position, since the records before it were
    // taken; it is kept so that the rule does not rest on that.)
    if (HaveHead() && !(name < head_.path)) return;
    if (any_set_aside_ && !(name < set_aside_least_)) return;
    if (walked_to_ < WalkedPast(name)) return;
    Difference line{first->second, name};
    held_.erase(first);
    if (on_line_) {
      on_line_(line);
    } else {
      given_.push_back(std::move(line));
    }
  }
}

void TreeComparison::TakeRecordAlone() {
  ++counts_.recorded;
  if (!BelowOneOf(head_.path, unlisted_)) {
    ++counts_.missing;
    Hold(DifferenceKind::kMissing, head_.path);
  }
  NextRecord();
}

void TreeComparison::PassRecordsBefore(const std::string& text) {
  while (HaveHead() && head_.path < text) TakeRecordAlone();
}

void TreeComparison::Found(FoundFile file) {
  if (file.path == own_record_) return;
  if (HoldsReplacement(file.path)) {
    const std::string& name = file.name.empty() ? file.path : file.name;
    SetAside(name);
    WalkedTo(name, false);
    odd_found_.push_back(std::move(file));
    GiveKnown();
    return;
  }
  PassRecordsBefore(file.path);
  last_text_ = file.path;
  WalkedTo(file.path, false);
  if (HaveHead() && head_.path == file.path) {
    ++counts_.recorded;
    if (head_.root != file.root) {
      ++counts_.changed;
      Hold(DifferenceKind::kChanged, NameOf(&file.path, &file.name));
    }
    NextRecord();
  } else {
    ++counts_.added;
    Hold(DifferenceKind::kAdded, NameOf(&file.path, &file.name));
  }
  GiveKnown();
}

void TreeComparison::FoundText(std::string_view text, std::string_view disk_path) {
  // The text of the record next in the manifest, byte for byte, is that
  // record found unchanged, as Found would find it: nothing comes before
  // it, and the walk is at its path. When the next record is not read yet
  // it is taken unread, which is the common case: a path of printable
  // ASCII has no other text, and is neither the manifest's own record nor
  // one with U+FFFD, which are passed over.
  bool taken = false;
  if (!disk_path.empty()) {
    // Its text holds U+FFFD: set aside, by its name on disk.
  } else if (head_known_) {
    taken = have_head_ && !head_text_.empty() && text == head_text_;
    if (taken) {
      last_text_.swap(head_.path);
      head_known_ = false;
    }
  } else {
    const std::string_view plain = PlainRecordPath(text);
    taken = !plain.empty() && plain != own_record_ && recorded_->TakeIfNext(text, plain);
    if (taken) last_text_.assign(plain);
  }
  if (taken) {
    ++counts_.recorded;
    ++matched_by_text_;
    WalkedTo(last_text_, false);
    GiveKnown();
    return;
  }
  FoundFile file;
  ENSURE(ReadRecordText(text, &file.path, &file.root))
      << "a record's text that is not of a record's shape";
  if (!disk_path.empty()) file.name = disk_path;
  Found(std::move(file));
}

void TreeComparison::Unreadable(UnreadableEntry entry) {
  if (entry.path == own_record_) return;
  if (HoldsReplacement(entry.path)) {
    const std::string& name = entry.name.empty() ? entry.path : entry.name;
    SetAside(name);
    WalkedTo(name, entry.is_directory);
    odd_unreadable_.push_back(std::move(entry));
    GiveKnown();
    return;
  }
  if (entry.is_directory) {
    unlisted_.insert(entry.path);
    if (entry.path < last_text_) {
      WalkedTo(entry.path, true);
      LateDirectory(std::move(entry));
      GiveKnown();
      return;
    }
  }
  PassRecordsBefore(entry.path);
  last_text_ = entry.path;
  WalkedTo(entry.path, entry.is_directory);
  ++counts_.unreadable;
  if (HaveHead() && head_.path == entry.path) {
    ++counts_.recorded;
    NextRecord();
  }
  Hold(DifferenceKind::kUnreadable, NameOf(&entry.path, &entry.name));
  GiveKnown();
}

void TreeComparison::LateDirectory(UnreadableEntry entry) {
  ++counts_.unreadable;
  // Its line, and the record of its text taken for missing, are still
  // held: the walk had not passed it.
  const auto [from, to] = held_.equal_range(entry.path);
  for (auto at = from; at != to; ++at) {
    if (at->second != DifferenceKind::kMissing) continue;
    --counts_.missing;  // Recorded, and seen unreadable: not missing.
    at->second = DifferenceKind::kUnreadable;
    return;
  }
  // Before the lines of the same name, as a sort would place it among
  // the lines that came before it.
  held_.emplace_hint(from, NameOf(&entry.path, &entry.name), DifferenceKind::kUnreadable);
}

void TreeComparison::Finish(std::vector<Difference>* differences, CheckCounts* counts) {
  while (HaveHead()) TakeRecordAlone();
  // The texts with U+FFFD among themselves, below the same unlisted
  // directories.
  std::vector<Difference> odd;
  CheckCounts odd_counts;
  VectorRecords odd_records(&odd_records_);
  CompareSides(&odd_records, std::move(odd_found_), std::move(odd_unreadable_),
               std::vector<std::string>(unlisted_.begin(), unlisted_.end()), &odd, &odd_counts,
               own_record_);
  counts_.recorded += odd_counts.recorded;
  counts_.changed += odd_counts.changed;
  counts_.missing += odd_counts.missing;
  counts_.added += odd_counts.added;
  counts_.unreadable += odd_counts.unreadable;
  // What is held and what was set aside, in the order of their names; a
  // held line first where the names are the same, as it came first.
  std::vector<Difference> rest;
  rest.reserve(held_.size());
  for (auto& [name, kind] : held_) rest.push_back({kind, name});
  held_.clear();
  std::vector<Difference> merged;
  merged.reserve(rest.size() + odd.size());
  const auto by_path = [](const Difference& a, const Difference& b) { return a.path < b.path; };
  std::stable_sort(odd.begin(), odd.end(), by_path);
  std::merge(std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()),
             std::make_move_iterator(odd.begin()), std::make_move_iterator(odd.end()),
             std::back_inserter(merged), by_path);
  for (Difference& line : merged) {
    if (on_line_) {
      on_line_(line);
    } else {
      given_.push_back(std::move(line));
    }
  }
  *differences = std::move(given_);
  given_.clear();
  *counts = counts_;
}

}  // namespace payload
