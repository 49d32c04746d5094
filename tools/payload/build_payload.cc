#include "tools/payload/build_payload.h"

#include <memory>
#include <string>

#include "base/values.h"
#include "files/file_ops.h"
#include "hashing/hash_tree.h"
#include "manifest/manifest.h"
#include "tools/payload/root.h"

namespace payload {

bool BuildPayload(const files::FsPath& output_path, const files::FsPath& root,
                  const HashTreeOptions& options, RunTally* tally) {
  RunTally counted;
  if (!MakeManifestDirectory(output_path)) return false;
  const files::FsPath resolved_root = ResolveRoot(root);
  auto records = std::make_unique<base::ValueList>();
  // A root that could not be listed gives no manifest: an empty one would
  // let every later check pass.
  const bool listed = HashTree(
      resolved_root, options,
      [&records, &counted](const files::FsPath& relative_path, const std::string& tree_root) {
        AppendFileRecord(records.get(), relative_path, tree_root);
        ++counted.files_recorded;
      },
      [&counted](const files::FsPath&, bool) { ++counted.unreadable_entries; });
  if (tally != nullptr) *tally = counted;
  if (!listed) return false;
  return WritePayload(&records, output_path);
}

}  // namespace payload
