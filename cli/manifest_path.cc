/*
 * Settles where the manifest goes and judges, before the walk, whether it can be written there.
 * ManifestPathFor has to run while the process is still in its starting directory, because a
 * relative -m is made absolute from there when -C is given. ManifestPlaceIsUsable takes the
 * resulting path, asks MayWriteWholeFile about it and turns a refusal into one logged line.
 */
#include "cli/manifest_path.h"

#include <errno.h>
#include <string.h>

#include "files/file_ops.h"
#include "files/file_write.h"
#include "logging/log_line.h"
#include "manifest/manifest.h"
#include "cli/root.h"

namespace payload {

files::FsPath ManifestPathFor(const Options& options) {
  if (options.manifest.empty()) return files::FsPath(kManifestFileName);
  files::FsPath manifest(options.manifest);
  // Without -C the working directory stays the same, so a relative path can stay relative.
  if (!options.directory.empty() && !manifest.IsRooted()) {
    manifest = ResolveRoot(manifest);
    if (!manifest.IsRooted()) return files::FsPath();
  }
  if (manifest.HasParentReference()) {
    // Resolves the parent alone and joins the leaf back, so the manifest itself need not exist
    // yet.
    const files::FsPath directory = files::ResolvePath(manifest.ParentDir());
    if (!directory.is_empty()) manifest = directory.Join(manifest.LeafName());
  }
  return manifest;
}

bool ManifestPlaceIsUsable(const files::FsPath& manifest_path) {
  files::WriteRefusal refusal;
  if (files::MayWriteWholeFile(manifest_path, &refusal)) return true;
  // Saved at once, since building the strings below may change errno.
  const int failure = errno;
  std::string why;
  switch (refusal) {
    case files::WriteRefusal::kNone:
      return true;
    case files::WriteRefusal::kSystemFileSystem:
      why =
          "it is on a kernel or device file system, or a link into one, where no manifest is "
          "written; -m - writes it to standard output";
      break;
    case files::WriteRefusal::kStream:
      why =
          "a device, a pipe or a socket stands there, or a link to one, and is never replaced; "
          "-m - writes it to standard output";
      break;
    case files::WriteRefusal::kDirectory:
      why = "a directory stands there";
      break;
    case files::WriteRefusal::kDirectoryUnusable:
      why = "cannot write in the directory " + manifest_path.ParentDir().Utf8Text() + ": " +
            strerror(failure);
      break;
    case files::WriteRefusal::kFileUnusable:
      why = std::string("cannot replace it: ") + strerror(failure);
      break;
  }
  LOG(ERROR) << "Error writing " << manifest_path.Utf8Text() << " ; " << why;
  return false;
}

}  // namespace payload
