/*
 * Turns the hashed files into the manifest's JSON text and writes that text out. AppendFileRecord
 * fills a list, WritePayload moves the list into a document, emits it as one string and hands it
 * to WriteManifestText. Text that already exists can enter at WriteManifestText for a path or at
 * WriteManifestTextTo for an open descriptor. Each write ends in a comparison of the count written
 * with the length expected, so a short write counts as a failure. MakeManifestDirectory is a
 * separate step, which none of the writers here calls.
 */
#include "manifest/manifest.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "base/json/json_emitter.h"
#include "files/file_ops.h"
#include "files/file_write.h"
#include "logging/log_line.h"
#include "manifest/root_text.h"
#include "hashing/tree_hash.h"

namespace payload {

void AppendFileRecord(base::ValueList* files, const files::FsPath& path, const std::string& root) {
  auto record = std::make_unique<base::ValueDict>();
  record->PutText("path", path.WithSeparatorsAs(files::kPathSeparator).Utf8Text());
  record->PutText("root_hash", EncodeRootText(root));
  // Add moves the filled record into the list; it must be complete now.
  files->Add(std::move(record));
}

namespace {

// Whether mkdir(2) can take `directory` and each of its ancestors: fewer
// than PATH_MAX bytes, no component longer than NAME_MAX.
bool FitsPathLimits(const files::FsPath& directory) {
  const std::string& text = directory.text();
  // PATH_MAX counts the terminating null byte, so a text of exactly PATH_MAX bytes is already too
  // long.
  if (text.size() >= PATH_MAX) return false;
  size_t start = 0;
  // For "a/bc" the components end at 1 and 4, then start becomes 5 and passes the size of 4. An
  // empty component, as before a leading separator, has length 0 and passes.
  while (start <= text.size()) {
    size_t end = text.find(files::kPathSeparator, start);
    if (end == std::string::npos) end = text.size();
    if (end - start > NAME_MAX) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool MakeManifestDirectory(const files::FsPath& output_path) {
  const files::FsPath directory = output_path.ParentDir();
  int failure = 0;
  if (!FitsPathLimits(directory)) {
    failure = ENAMETOOLONG;
  } else if (!files::MakeDirectories(directory)) {
    // Saved at once, because building the log line may change errno.
    failure = errno;
  }
  if (failure == 0) return true;
  LOG(ERROR) << "Error writing " << output_path.Utf8Text() << " ; could not make the directory "
             << directory.Utf8Text() << ": " << strerror(failure);
  return false;
}

std::unique_ptr<base::ValueDict> ManifestDocument(std::unique_ptr<base::ValueList> files) {
  auto document = std::make_unique<base::ValueDict>();
  // The reader accepts just these four members with these values, and the quick scan in
  // compact_records.cc matches them as literal text, so a change here must be made there too.
  document->PutInt("block_size", static_cast<int32_t>(kBlockSize));
  document->PutInt("hash_block_size", static_cast<int32_t>(kHashBlockSize));
  document->PutText("format", "treehash");
  document->Put("files", std::move(files));
  return document;
}

bool WritePayload(std::unique_ptr<base::ValueList>* files, const files::FsPath& output_path) {
  std::string text;
  {
    const std::unique_ptr<base::ValueDict> document = ManifestDocument(std::move(*files));
    // The manifest holds only dictionaries, lists, strings and integers,
    // so this fails only if that ever stops being true.
    if (!base::EmitJson(*document, &text)) return false;
  }  // the document, and the list with it, ends before the write
  return WriteManifestText(text, output_path);
}

bool WriteManifestText(std::string_view text, const files::FsPath& output_path,
                       files::FileDraft* draft) {
  // Stays -1 when the text is too long to try, which ReportManifestWrite takes as a failure:
  // 2147483647 bytes are attempted, 2147483648 are not.
  int32_t written = -1;
  if (text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    written =
        files::WriteWholeFile(output_path, text.data(), static_cast<int32_t>(text.size()), draft);
  }
  return ReportManifestWrite(output_path, written, text.size());
}

bool ReportManifestWrite(const files::FsPath& output_path, int32_t written, uint64_t expected) {
  // The sign is tested first because the cast would turn -1 into a huge unsigned count.
  if (written >= 0 && static_cast<uint64_t>(written) == expected) return true;
  LOG(ERROR) << "Error writing " << output_path.Utf8Text() << " ; write result:" << written
             << " expected:" << expected;
  return false;
}

bool WriteManifestTextTo(int fd, std::string_view name, std::string_view text) {
  int32_t written = 0;
  // Stands when no write is attempted, since errno would then hold nothing about this text.
  int failure = EFBIG;  // Beyond what one write of this tool takes.
  if (text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    const int32_t size = static_cast<int32_t>(text.size());
    written = files::WriteToDescriptor(fd, text.data(), size);
    if (written == size) return true;
    failure = errno;
  }
  return ReportManifestWriteTo(name, written, text.size(), failure);
}

bool ReportManifestWriteTo(std::string_view name, int32_t written, uint64_t expected,
                           int failure) {
  if (written >= 0 && static_cast<uint64_t>(written) == expected) return true;
  LOG(ERROR) << "Error writing " << name << " ; write result:" << written
             << " expected:" << expected << ": " << strerror(failure);
  return false;
}

}  // namespace payload
