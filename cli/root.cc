/*
 * Anchors a relative root at the working directory, falling back when that is unusable.
 */
#include "cli/root.h"

#include "files/file_ops.h"

namespace payload {

files::FsPath ResolveRoot(const files::FsPath& root) {
  files::FsPath working_dir;
  if (!files::QueryWorkingDir(&working_dir) || root.IsRooted()) return root;
  if (working_dir.is_empty()) return files::ResolvePath(root);
  if (working_dir.IsRooted()) return working_dir.Join(root);
  // A working directory that is itself relative cannot make `root` absolute.
  return root;
}

}  // namespace payload
