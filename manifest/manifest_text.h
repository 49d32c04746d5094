// The text of a manifest made as its records come, one record at a time,
// without a value tree of the files list (which would cost about half a
// kilobyte a file), and written as it is made (ManifestDraft), so that it
// is never held whole. The document around the list (its other keys, their
// order, the separators) is still made by the value tree and the JSON
// writer, so both give the same bytes: the records are spliced into the
// text the writer gives for the document with an empty list.
#ifndef MANIFEST_MANIFEST_TEXT_H_
#define MANIFEST_MANIFEST_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "files/file_write.h"
#include "files/path.h"
#include "manifest/root_text.h"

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

// The path and the root a text that IsRecordText accepts stands for, as a
// reader of the manifest would decode them: the path's escapes undone (one
// that names no character, a lone surrogate, as U+FFFD, as the library's
// codec writes it), its other bytes as they are. False, with *path and
// *root unspecified, for a text IsRecordText refuses. What a check makes
// of a record text that does not match the manifest's byte for byte.
bool ReadRecordText(std::string_view text, std::string* path, TreeRoot* root);

// The path a text that IsRecordText accepts holds as it is, printable
// ASCII without an escape, which is then the path it stands for; empty
// when it holds any other (most paths are such; the rest must be read).
std::string_view PlainRecordPath(std::string_view text);

// ManifestDraft: the manifest written as its records come, so that a run
// holds no more of its text than one buffer on its way to the disk. The
// text goes to a draft of the manifest in its directory (files::FileDraft,
// under a temporary name where no unnamed file can be made, removed on
// every way out), or, for a manifest bound for a descriptor (standard
// output for -m -), to a spill file copied out at the end, so that the
// descriptor gets nothing before the whole text is made. The head and the
// tail of the document are those of the document with an empty list, so
// the bytes are the value tree's. Finish puts the manifest in place, or writes
// it out, with the outcome and the message of WriteManifestText or
// WriteManifestTextTo. A draft that cannot be made, or fails part-way (a
// full disk, a size limit), is the write's failure; the text is still
// counted, so the message names its whole length, and the previous
// manifest is left as it was.
class ManifestDraft {
 public:
  // The manifest to be put at `output_path`.
  explicit ManifestDraft(const files::FsPath& output_path);
  // The manifest to be written to the open descriptor `fd`, which messages
  // call `name`.
  ManifestDraft(int fd, std::string_view name);
  ~ManifestDraft();
  ManifestDraft(const ManifestDraft&) = delete;
  ManifestDraft& operator=(const ManifestDraft&) = delete;

  // Appends one record made by AppendRecordText, after those before it.
  void AddRecord(std::string_view record);

  // Ends the document and writes the manifest; true when it was written
  // in full. Once only.
  bool Finish();

  // The bytes of the text so far, written or not.
  uint64_t size() const { return size_; }

  // The temporary name the draft stands under beside the manifest, where
  // the directory holds no unnamed file; empty otherwise. A walk of a tree
  // that holds the manifest's directory must pass over it: it is this
  // manifest in the making.
  const std::string& temporary_name() const { return draft_.name(); }

 private:
  void Start();
  void Append(std::string_view bytes);
  void Flush();

  const files::FsPath output_path_;  // Empty for a descriptor.
  const int fd_ = -1;
  const std::string name_;
  files::FileDraft draft_;
  std::string buffer_;  // Text not yet handed to the draft.
  std::string tail_;
  uint64_t size_ = 0;
  size_t records_ = 0;
  bool finished_ = false;
};

}  // namespace payload

#endif  // MANIFEST_MANIFEST_TEXT_H_
