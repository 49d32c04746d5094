// The manifest: one JSON document listing every file that was read, with
// its path relative to the walked root and the text of its tree-hash root,
// together with the parameters of the hash:
//
//   {"block_size":4096,"files":[{"path":"a.txt","root_hash":"..."}],
//    "format":"treehash","hash_block_size":4096}
//
// written compactly, keys in byte order, with no line feed at the end. A
// record's path is the relative path's bytes; the JSON text replaces what
// is not valid UTF-8 by U+FFFD. This file builds the records, makes the
// manifest's directory and writes the document; it logs the failures a
// caller needs to hear about: a directory that could not be made, a
// manifest that was not written in full.
#ifndef MANIFEST_MANIFEST_H_
#define MANIFEST_MANIFEST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/values.h"
#include "files/file_write.h"
#include "files/path.h"

namespace payload {

// The manifest's name, in the directory that a run writes it to and that a
// check compares with it.
inline constexpr std::string_view kManifestFileName = "payload.json";

// Appends the record {"path": path, "root_hash": EncodeRootText(root)}
// (root_text.h) to `files`.
void AppendFileRecord(base::ValueList* files, const files::FsPath& path, const std::string& root);

// Makes the directory that is to hold the manifest `output_path`, with its
// missing ancestors (files::MakeDirectories). A directory path of PATH_MAX
// bytes or more, or with a component longer than NAME_MAX, could be made
// only part way: it is refused before anything is made. Returns true when
// the directory is there; otherwise logs, at ERROR, "Error writing <path> ;
// could not make the directory <directory>: <reason>" and returns false.
bool MakeManifestDirectory(const files::FsPath& output_path);

// The document around `files`: the block size, the files list, the format
// name and the hash block size.
std::unique_ptr<base::ValueDict> ManifestDocument(std::unique_ptr<base::ValueList> files);

// Takes the list out of `*files` (which is empty afterwards, whatever the
// result), builds the document around it and writes it to `output_path`.
// Returns true when the whole text was written. Otherwise logs, at ERROR,
// "Error writing <path> ; write result:<count> expected:<length>" and
// returns false.
bool WritePayload(std::unique_ptr<base::ValueList>* files, const files::FsPath& output_path);

// The write step of WritePayload, with its result and its log line. A text
// of 2^31 bytes or more is beyond what the whole-file write can take: it is
// reported with the result -1 and its real length, and nothing is written.
// `draft`, when given, holds the text's beginning written ahead (see
// files::WriteWholeFile).
bool WriteManifestText(std::string_view text, const files::FsPath& output_path,
                       files::FileDraft* draft = nullptr);

// The end of a manifest's write by WriteWholeFile or files::CompleteDraft:
// true when `written` is all of the `expected` bytes; otherwise logs the
// line WriteManifestText documents and returns false.
bool ReportManifestWrite(const files::FsPath& output_path, int32_t written, uint64_t expected);

// How messages name standard output as the manifest's target (-m -).
inline constexpr std::string_view kStandardOutputName = "standard output";

// Writes `text` whole to the open descriptor `fd`, as it is: no temporary
// file, nothing replaced (standard output for -m -, which may be a pipe).
// Returns true when every byte was written. Otherwise logs, at ERROR,
// "Error writing <name> ; write result:<count> expected:<length>: <reason>",
// the count being what did get written (a reader may have taken that
// much), and returns false.
bool WriteManifestTextTo(int fd, std::string_view name, std::string_view text);

// The end of a manifest's write to a descriptor: true when `written` is
// all of the `expected` bytes; otherwise logs the line WriteManifestTextTo
// documents, with strerror(`failure`), and returns false.
bool ReportManifestWriteTo(std::string_view name, int32_t written, uint64_t expected,
                           int failure);

}  // namespace payload

#endif  // MANIFEST_MANIFEST_H_
