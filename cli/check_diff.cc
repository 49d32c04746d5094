// The three sides (records, files found, entries that could not be
// hashed) are walked once, in step, in byte order of the path text (a
// merge of sorted lists). Texts that occur more than once on a side
// (only possible for paths holding U+FFFD, see ReadManifest) are paired in
// their order on each side, which for the manifest is the order in which
// a run wrote them and for the tree the order in which a run would write
// them: the byte order of the file names. The lines come out of the merge
// in the order of the texts and are then put in the order of the names
// they show, which differs only where a name is not well-formed UTF-8.
#include "cli/check_diff.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/display_text.h"
#include "walk/exclude.h"

namespace payload {

namespace {

// Whether `path` lies below one of `directories` (sorted): each of its
// leading components is looked up.
bool BelowOneOf(const std::string& path, const std::vector<std::string>& directories) {
  if (directories.empty()) return false;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (std::binary_search(directories.begin(), directories.end(), path.substr(0, slash))) {
      return true;
    }
  }
  return false;
}

// The name a line shows for an entry of the tree.
std::string NameOf(std::string* path, std::string* name) {
  return std::move(name->empty() ? *path : *name);
}

}  // namespace

void CompareWithTree(const std::vector<ManifestRecord>& recorded, std::vector<FoundFile> found,
                     std::vector<UnreadableEntry> unreadable, std::vector<Difference>* differences,
                     CheckCounts* counts, std::string_view own_record) {
  VectorRecordSource source(recorded);
  CompareWithTree(&source, std::move(found), std::move(unreadable), differences, counts,
                  own_record);
}

void CompareWithTree(RecordSource* recorded, std::vector<FoundFile> found,
                     std::vector<UnreadableEntry> unreadable, std::vector<Difference>* differences,
                     CheckCounts* counts, std::string_view own_record) {
  CompareSides(recorded, std::move(found), std::move(unreadable), {}, differences, counts,
               own_record);
}

void CompareSides(RecordSource* recorded, std::vector<FoundFile> found,
                  std::vector<UnreadableEntry> unreadable,
                  const std::vector<std::string>& unlisted_elsewhere,
                  std::vector<Difference>* differences, CheckCounts* counts,
                  std::string_view own_record) {
  differences->clear();
  *counts = CheckCounts();
  // The walk's order is that of the file names, which is nearly always
  // that of the texts as well.
  const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  if (!std::is_sorted(found.begin(), found.end(), by_path)) {
    std::stable_sort(found.begin(), found.end(), by_path);
  }
  if (!std::is_sorted(unreadable.begin(), unreadable.end(), by_path)) {
    std::stable_sort(unreadable.begin(), unreadable.end(), by_path);
  }
  std::vector<std::string> unlisted = unlisted_elsewhere;
  for (const UnreadableEntry& entry : unreadable) {
    if (entry.is_directory) unlisted.push_back(entry.path);
  }
  std::sort(unlisted.begin(), unlisted.end());

  // The records come one at a time: only the one at the head is held.
  ManifestRecord record;
  bool have_record = recorded->Next(&record);
  const auto next_record = [&] { have_record = recorded->Next(&record); };
  size_t f = 0;
  size_t u = 0;
  while (have_record || f < found.size() || u < unreadable.size()) {
    if (have_record && record.path == own_record) {
      next_record();
      continue;
    }
    if (f < found.size() && found[f].path == own_record) {
      ++f;
      continue;
    }
    if (u < unreadable.size() && unreadable[u].path == own_record) {
      ++u;
      continue;
    }
    // The least path text at the head of the three sides, and who has it.
    const std::string* least = nullptr;
    for (const std::string* head : std::initializer_list<const std::string*>{
             have_record ? &record.path : nullptr,
             f < found.size() ? &found[f].path : nullptr,
             u < unreadable.size() ? &unreadable[u].path : nullptr}) {
      if (head != nullptr && (least == nullptr || *head < *least)) least = head;
    }
    const bool at_recorded = have_record && record.path == *least;
    const bool at_found = f < found.size() && found[f].path == *least;
    const bool at_unreadable = u < unreadable.size() && unreadable[u].path == *least;
    if (at_recorded && at_found) {
      ++counts->recorded;
      if (record.root != found[f].root) {
        ++counts->changed;
        differences->push_back({DifferenceKind::kChanged, NameOf(&found[f].path, &found[f].name)});
      }
      next_record();
      ++f;
    } else if (at_recorded && at_unreadable) {
      ++counts->recorded;
      ++counts->unreadable;
      differences->push_back(
          {DifferenceKind::kUnreadable, NameOf(&unreadable[u].path, &unreadable[u].name)});
      next_record();
      ++u;
    } else if (at_recorded) {
      ++counts->recorded;
      if (!BelowOneOf(record.path, unlisted)) {
        ++counts->missing;
        differences->push_back({DifferenceKind::kMissing, record.path});
      }
      next_record();
    } else if (at_found) {
      ++counts->added;
      differences->push_back({DifferenceKind::kAdded, NameOf(&found[f].path, &found[f].name)});
      ++f;
    } else {
      ++counts->unreadable;
      differences->push_back(
          {DifferenceKind::kUnreadable, NameOf(&unreadable[u].path, &unreadable[u].name)});
      ++u;
    }
  }
  if (!std::is_sorted(differences->begin(), differences->end(), by_path)) {
    std::stable_sort(differences->begin(), differences->end(), by_path);
  }
}

void LeaveOutExcluded(const walk::ExcludeRules* excludes, std::vector<ManifestRecord>* recorded) {
  if (excludes == nullptr || excludes->is_empty()) return;
  recorded->erase(std::remove_if(recorded->begin(), recorded->end(),
                                 [excludes](const ManifestRecord& record) {
                                   return excludes->ExcludesPathOrAbove(record.path);
                                 }),
                  recorded->end());
}

void AppendDifferenceLine(const Difference& difference, ReportFormat format, std::string* out) {
  // A path may hold any byte but NUL, a line feed included: only a NUL
  // ends its record unmistakably, and then nothing needs escaping.
  const bool raw = format == ReportFormat::kNullTerminated;
  switch (difference.kind) {
    case DifferenceKind::kChanged:
      *out += "changed ";
      break;
    case DifferenceKind::kMissing:
      *out += "missing ";
      break;
    case DifferenceKind::kAdded:
      *out += "added ";
      break;
    case DifferenceKind::kUnreadable:
      *out += "unreadable ";
      break;
  }
  *out += raw ? difference.path : base::PathWithBytesShown(difference.path);
  *out += raw ? '\0' : '\n';
}

void AppendSummaryLine(const CheckCounts& counts, ReportFormat format, std::string* out) {
  *out += "files checked: " + std::to_string(counts.recorded) +
          ", changed: " + std::to_string(counts.changed) +
          ", missing: " + std::to_string(counts.missing) +
          ", added: " + std::to_string(counts.added) +
          ", unreadable: " + std::to_string(counts.unreadable);
  *out += format == ReportFormat::kNullTerminated ? '\0' : '\n';
}

std::string FormatCheckReport(const std::vector<Difference>& differences, const CheckCounts& counts,
                              ReportFormat format) {
  std::string report;
  for (const Difference& difference : differences) AppendDifferenceLine(difference, format, &report);
  AppendSummaryLine(counts, format, &report);
  return report;
}

}  // namespace payload
