// ReadManifest: reads the text of a manifest back into its file records,
// for a check of the tree against it. The text is untrusted: it is parsed
// as a stream of events, never as a document tree, and anything that is
// not of the shape this tool writes is refused at the first event that
// shows it, so nesting, size and malformed text cost no more than one pass
// and memory for the records themselves. It does not read files; the
// caller hands it the bytes.
//
// Accepted: one JSON object with exactly the members "block_size" (the
// integer 4096), "files", "format" ("treehash") and "hash_block_size" (the
// integer 4096), in any order; "files" an array of objects with exactly the
// string members "path" and "root_hash", the latter the text of a root
// (root_text.h). Strings must be well-formed UTF-8; escapes are decoded,
// so a path comes back as the bytes the manifest holds, and a root hash as
// the 32 bytes of the root.
#ifndef MANIFEST_MANIFEST_READER_H_
#define MANIFEST_MANIFEST_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/root_text.h"

namespace payload {

// One file record as the manifest holds it.
class CompactRecords;

struct ManifestRecord {
  std::string path;   // decoded, well-formed UTF-8
  TreeRoot root{};    // decoded from its "root_hash" text
  size_t index = 0;   // position in the "files" array
  size_t offset = 0;  // index in the text of the last byte of its "path" value
};

// Why and where a text is not a manifest of ours. `line` and `column`
// (both from 1; the column counts bytes) name the byte at which the
// problem was found, one past the last byte when the text ended early.
struct ManifestError {
  size_t line = 0;
  size_t column = 0;
  std::string member;   // e.g. "files[3].root_hash"; empty for the document
  std::string problem;  // printable ASCII only, whatever the input held
};

// "line 1, column 57, files[3].root_hash: <problem>" (the member part is
// left out when empty).
std::string FormatManifestError(const ManifestError& error);

// Parses `text`. On success returns true with `records` holding every
// record, ordered by the bytes of their paths (records with equal paths
// keep their order in the text). On failure returns false, fills `error`
// and leaves `records` empty.
//
// Two records with the same path are refused, with one exception: a path
// holding U+FFFD may repeat, since distinct file names that the manifest
// cannot hold as they are (bytes that are not well-formed UTF-8) are all
// written with U+FFFD in their place and can meet on the same text.
bool ReadManifest(std::string_view text, std::vector<ManifestRecord>* records,
                  ManifestError* error);

// Sees each record of a text judged, in the text's order.
using ManifestVisitor = std::function<void(const ManifestRecord& record)>;

// What JudgeManifest found.
struct ManifestJudgement {
  enum Verdict {
    // A manifest whose records are in the walk's path order (the byte order
    // of their paths: walk::PathSortsBefore), no path twice but where
    // U+FFFD lets it repeat: ManifestRecordStream yields its records.
    kInOrder,
    // A manifest that ReadManifest accepts, whose records are not in that
    // order: only ReadManifest, which sorts them, can give them in order.
    kNotInOrder,
    // Not a manifest of ours: ReadManifest refuses it with the same error.
    kRefused,
    // The file could not be read (read_error, an errno).
    kUnreadable,
  };
  Verdict verdict = kRefused;
  int read_error = 0;
  size_t records = 0;  // With kInOrder and kNotInOrder: how many.
  uint64_t bytes = 0;  // The text's length, as read.
  // With kInOrder: whether the text is in the compact form a run writes,
  // which the second pass then reads as quickly as the first did.
  bool compact = false;
};

// The first pass of a check that holds no record: judges the text of the
// file open at `fd` (read from its first byte, in chunks, with pread) as
// ReadManifest judges it, holding only the last path read, and proves the
// records are in order, which also proves that no path repeats. For a
// text ReadManifest refuses, *error is the error it gives, whatever the
// order; for one that is out of order, nothing is said of repeats
// (ReadManifest finds them). `visit`, when set, sees every record while
// the text is accepted so far, each once. A text in the compact form a
// run writes is judged at the speed of a scan (compact_records.h); any
// other is read by the JSON library.
ManifestJudgement JudgeManifest(int fd, ManifestError* error, const ManifestVisitor& visit = {});

// The second pass: the records of a manifest judged kInOrder, read again
// from the file, one at a time, in order. The text was proved to be of
// our shape, but the file is untrusted still and may have changed since:
// anything not as the first pass found it (bytes out of shape, records out
// of order, another count of them) ends the stream with changed() set.
class ManifestRecordStream {
 public:
  // `fd` stays the caller's; `judgement` is JudgeManifest's for it.
  ManifestRecordStream(int fd, const ManifestJudgement& judgement);
  ~ManifestRecordStream();
  ManifestRecordStream(const ManifestRecordStream&) = delete;
  ManifestRecordStream& operator=(const ManifestRecordStream&) = delete;

  // The next record into *record; false at the end, or when the file is
  // not what was judged (changed()).
  bool Next(ManifestRecord* record);
  // Takes the next record without decoding it, as Next would have taken
  // it, when its bytes are `text`, a record's text (IsRecordText,
  // manifest_text.h) that holds `path` as it is, without an escape or a
  // byte outside printable ASCII, and the text is in the compact form.
  // False when they are not, with nothing taken, or when the file is not
  // what was judged (changed()).
  bool TakeIfNext(std::string_view text, std::string_view path);
  bool changed() const { return changed_; }
  // The bytes of the record Next or TakeIfNext took last, from its "{" to
  // its "}", as the file holds them, valid until either is called again,
  // when the text is in the compact form a run writes (a record that
  // AppendRecordText made is here as it made it); empty for any other.
  std::string_view text() const;

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<CompactRecords> compact_;  // Instead, for a compact text.
  const size_t expected_;
  size_t given_ = 0;
  std::string last_;
  bool ended_ = false;
  bool changed_ = false;
};

}  // namespace payload

#endif  // MANIFEST_MANIFEST_READER_H_
