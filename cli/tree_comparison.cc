#include "cli/tree_comparison.h"

#include <algorithm>
#include <utility>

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

}  // namespace

TreeComparison::TreeComparison(RecordSource* recorded, std::string own_record)
    : recorded_(recorded), own_record_(std::move(own_record)) {
  NextRecord();
}

void TreeComparison::NextRecord() {
  for (;;) {
    have_head_ = recorded_->Next(&head_);
    if (!have_head_) return;
    if (head_.path == own_record_) continue;
    if (!HoldsReplacement(head_.path)) return;
    odd_records_.push_back(std::move(head_));
  }
}

void TreeComparison::TakeRecordAlone() {
  ++counts_.recorded;
  if (!BelowOneOf(head_.path, unlisted_)) {
    ++counts_.missing;
    differences_.push_back({DifferenceKind::kMissing, head_.path});
  }
  NextRecord();
}

void TreeComparison::PassRecordsBefore(const std::string& text) {
  while (have_head_ && head_.path < text) TakeRecordAlone();
}

void TreeComparison::Found(FoundFile file) {
  if (file.path == own_record_) return;
  if (HoldsReplacement(file.path)) {
    odd_found_.push_back(std::move(file));
    return;
  }
  PassRecordsBefore(file.path);
  last_text_ = file.path;
  if (have_head_ && head_.path == file.path) {
    ++counts_.recorded;
    if (head_.root != file.root) {
      ++counts_.changed;
      differences_.push_back({DifferenceKind::kChanged, NameOf(&file.path, &file.name)});
    }
    NextRecord();
    return;
  }
  ++counts_.added;
  differences_.push_back({DifferenceKind::kAdded, NameOf(&file.path, &file.name)});
}

void TreeComparison::Unreadable(UnreadableEntry entry) {
  if (entry.path == own_record_) return;
  if (HoldsReplacement(entry.path)) {
    odd_unreadable_.push_back(std::move(entry));
    return;
  }
  if (entry.is_directory) {
    unlisted_.insert(entry.path);
    if (entry.path < last_text_) {
      LateDirectory(std::move(entry));
      return;
    }
  }
  PassRecordsBefore(entry.path);
  last_text_ = entry.path;
  ++counts_.unreadable;
  if (have_head_ && head_.path == entry.path) {
    ++counts_.recorded;
    NextRecord();
  }
  differences_.push_back({DifferenceKind::kUnreadable, NameOf(&entry.path, &entry.name)});
}

void TreeComparison::LateDirectory(UnreadableEntry entry) {
  ++counts_.unreadable;
  // The lines so far are in the order of their texts, each its own.
  const auto by_path = [](const Difference& d, const std::string& path) { return d.path < path; };
  const auto at = std::lower_bound(differences_.begin(), differences_.end(), entry.path, by_path);
  if (at != differences_.end() && at->path == entry.path && at->kind == DifferenceKind::kMissing) {
    --counts_.missing;  // Recorded, and seen unreadable: not missing.
    at->kind = DifferenceKind::kUnreadable;
    at->path = NameOf(&entry.path, &entry.name);
    return;
  }
  // Where its text belongs, so that the lines stay in the order of their
  // texts for the next that comes late.
  differences_.insert(at, {DifferenceKind::kUnreadable, NameOf(&entry.path, &entry.name)});
}

void TreeComparison::Finish(std::vector<Difference>* differences, CheckCounts* counts) {
  while (have_head_) TakeRecordAlone();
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
  differences_.insert(differences_.end(), std::make_move_iterator(odd.begin()),
                      std::make_move_iterator(odd.end()));
  const auto by_path = [](const Difference& a, const Difference& b) { return a.path < b.path; };
  std::stable_sort(differences_.begin(), differences_.end(), by_path);
  *differences = std::move(differences_);
  *counts = counts_;
}

}  // namespace payload
