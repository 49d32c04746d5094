#include "cli/manifest_path.h"

#include "files/file_ops.h"
#include "manifest/manifest.h"
#include "cli/root.h"

namespace payload {

files::FsPath ManifestPathFor(const Options& options) {
  if (options.manifest.empty()) return files::FsPath(kManifestFileName);
  files::FsPath manifest(options.manifest);
  if (!options.directory.empty() && !manifest.IsRooted()) {
    manifest = ResolveRoot(manifest);
    if (!manifest.IsRooted()) return files::FsPath();
  }
  if (manifest.HasParentReference()) {
    const files::FsPath directory = files::ResolvePath(manifest.ParentDir());
    if (!directory.is_empty()) manifest = directory.Join(manifest.LeafName());
  }
  return manifest;
}

}  // namespace payload
