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
#include <string>
#include <string_view>
#include <vector>

#include "manifest/root_text.h"

namespace payload {

// One file record as the manifest holds it.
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

}  // namespace payload

#endif  // MANIFEST_MANIFEST_READER_H_
