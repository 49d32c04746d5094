#include "cli/build_payload.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "files/file_ops.h"
#include "engine/hash_tree.h"
#include "manifest/manifest.h"
#include "manifest/manifest_text.h"
#include "cli/manifest_path.h"
#include "cli/root.h"
#include "walk/exclude.h"

namespace payload {

namespace {

// `text` as an exclude pattern that matches it alone, from the root.
std::string LiteralPattern(const std::string& text) {
  std::string pattern = "/";
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The path below `root` of the file `name` in the directory of
// `output_path`, compared with links resolved; empty when it lies outside
// the tree or cannot be told.
std::string PathBelowRoot(const files::FsPath& output_path, const std::string& name,
                          const files::FsPath& root) {
  const files::FsPath real_root = files::ResolvePath(root);
  const files::FsPath real_dir = files::ResolvePath(output_path.ParentDir());
  if (real_root.is_empty() || real_dir.is_empty()) return std::string();
  files::FsPath below(files::kCurrentDirText);
  if (real_dir != real_root && !real_root.AppendRelativeTail(real_dir, &below)) {
    return std::string();
  }
  return below.Join(files::FsPath(name)).text();
}

}  // namespace

bool BuildPayload(const files::FsPath& output_path, const files::FsPath& root,
                  const HashTreeOptions& options, RunTally* tally) {
  RunTally counted;
  const bool to_output = output_path.is_empty();
  if (!to_output && (!MakeManifestDirectory(output_path) || !ManifestPlaceIsUsable(output_path))) {
    return false;
  }
  const files::FsPath resolved_root = ResolveRoot(root);
  // The records are made as text where each file was hashed and go, in
  // path order, to a draft of the manifest that no one sees before it is
  // complete (for -m -, to a spill file copied out at the end): the run
  // holds no more of the text than one buffer on its way to the disk.
  std::unique_ptr<ManifestDraft> draft =
      to_output ? std::make_unique<ManifestDraft>(STDOUT_FILENO, kStandardOutputName)
                : std::make_unique<ManifestDraft>(output_path);
  HashTreeOptions with_text = options;
  with_text.encoder = &AppendRecordText;
  with_text.record_text_check = &IsRecordText;
  with_text.on_record_text = [&draft, &counted](std::string_view record, std::string_view) {
    draft->AddRecord(record);
    ++counted.files_recorded;
  };
  // A draft under a temporary name in the tree is the manifest in the
  // making, which a run never lists (an unnamed one is seen by no walk).
  walk::ExcludeRules with_draft;
  if (!draft->temporary_name().empty()) {
    const std::string below = PathBelowRoot(output_path, draft->temporary_name(), resolved_root);
    std::string error;
    if (!below.empty()) {
      if (options.excludes != nullptr) with_draft = *options.excludes;
      if (with_draft.Add(LiteralPattern(below), &error)) with_text.excludes = &with_draft;
    }
  }
  // A root that could not be listed gives no manifest: an empty one would
  // let every later check pass.
  const bool listed = HashTree(
      resolved_root, with_text, [](const files::FsPath&, const std::string&) {},
      [&counted](const files::FsPath&, bool) { ++counted.unreadable_entries; });
  if (tally != nullptr) *tally = counted;
  // The draft, unfinished, vanishes with it.
  if (!listed) return false;
  // Nothing reaches standard output before the whole text is made: a walk
  // that fails leaves it empty, not a manifest cut short.
  return draft->Finish();
}

}  // namespace payload
