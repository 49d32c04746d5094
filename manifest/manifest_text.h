// ManifestText: the text of a manifest made as its records come, one
// record at a time, without a value tree of the files list. A tree of a
// million files held as values costs about half a kilobyte per file; as
// text it costs the manifest's own size and nothing more. The document
// around the list (its other keys, their order, the separators) is still
// made by the value tree and the JSON writer, so both give the same bytes:
// the list is spliced into the text the writer gives for the document with
// an empty list.
#ifndef MANIFEST_MANIFEST_TEXT_H_
#define MANIFEST_MANIFEST_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "files/file_write.h"
#include "files/path.h"

namespace payload {

// Appends the JSON text of the record {"path": path, "root_hash":
// EncodeRootText(root)} to *out, the bytes AppendFileRecord and the writer
// would give it. Returns false when the path is not well-formed UTF-8 text
// (or holds a noncharacter) and had U+FFFD put in; the record is appended
// all the same. Thread-safe: it touches nothing but *out.
bool AppendRecordText(std::string_view path, std::string_view root, std::string* out);

// Whether `text` can be a record AppendRecordText made: {"path":, a JSON
// string, ,"root_hash":, the quoted text of a root, }. Another process
// that makes records hands them over as text; one that is not of this
// shape (a digest's raw bytes, a record cut short) must never reach the
// manifest.
bool IsRecordText(std::string_view text);

class ManifestText {
 public:
  ManifestText();
  ~ManifestText();
  ManifestText(const ManifestText&) = delete;
  ManifestText& operator=(const ManifestText&) = delete;

  // Appends one record made by AppendRecordText, after those before it.
  void AddRecord(std::string_view record);

  // The whole document, valid until the next call; Finish first.
  std::string_view Finish();

  // Writes the text ahead, as it grows, to a draft of the manifest at
  // `path` (files::FileDraft), which WriteManifest then completes, so that
  // little is left to write and flush at the end. Where no draft can be
  // made, or it fails, the text is written whole at the end as without
  // one: it is kept here either way.
  void WriteAheadTo(const files::FsPath& path);
  files::FileDraft* draft() { return &draft_; }

 private:
  void Append(std::string_view bytes);

  // realloc'ed, not a std::string: a large block grows in place (glibc
  // moves its pages rather than copying them), so the text is never held
  // twice while it grows.
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t records_ = 0;
  std::string tail_;  // The document after the list's last record.
  bool finished_ = false;
  files::FileDraft draft_;
};

// Writes `text` as the manifest, as WriteManifestText does.
bool WriteManifest(ManifestText* text, const files::FsPath& output_path);

// Writes `text` to standard output, as WriteManifestTextTo does.
bool WriteManifestToStandardOutput(ManifestText* text);

}  // namespace payload

#endif  // MANIFEST_MANIFEST_TEXT_H_
