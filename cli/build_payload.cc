#include "cli/build_payload.h"

#include <memory>
#include <string>
#include <string_view>

#include "base/values.h"
#include "files/file_ops.h"
#include "engine/hash_tree.h"
#include "manifest/manifest.h"
#include "manifest/manifest_text.h"
#include "cli/manifest_path.h"
#include "cli/root.h"

namespace payload {

bool BuildPayload(const files::FsPath& output_path, const files::FsPath& root,
                  const HashTreeOptions& options, RunTally* tally) {
  RunTally counted;
  const bool to_output = output_path.is_empty();
  if (!to_output && (!MakeManifestDirectory(output_path) || !ManifestPlaceIsUsable(output_path))) {
    return false;
  }
  const files::FsPath resolved_root = ResolveRoot(root);
  // The records are made as text where each file was hashed, and joined
  // here in path order: the files list is never held as values.
  ManifestText text;
  // Written ahead as it grows, unseen until complete: the write at the end
  // then has little left to write and flush.
  if (!to_output) text.WriteAheadTo(output_path);
  HashTreeOptions with_text = options;
  with_text.encoder = &AppendRecordText;
  with_text.record_text_check = &IsRecordText;
  with_text.on_record_text = [&text, &counted](std::string_view record) {
    text.AddRecord(record);
    ++counted.files_recorded;
  };
  // A root that could not be listed gives no manifest: an empty one would
  // let every later check pass.
  const bool listed = HashTree(
      resolved_root, with_text, [](const files::FsPath&, const std::string&) {},
      [&counted](const files::FsPath&, bool) { ++counted.unreadable_entries; });
  if (tally != nullptr) *tally = counted;
  if (!listed) return false;
  // Nothing reaches standard output before the whole text is made: a walk
  // that fails leaves it empty, not a manifest cut short.
  return to_output ? WriteManifestToStandardOutput(&text) : WriteManifest(&text, output_path);
}

}  // namespace payload
