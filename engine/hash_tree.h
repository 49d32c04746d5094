// HashTree: the walk-and-hash core shared by a run, which records what it
// yields in a new manifest, and a check, which compares it with an old one.
// Both therefore see exactly the same files, in the same order, with the
// same refusals and the same messages for what cannot be read.
#ifndef ENGINE_HASH_TREE_H_
#define ENGINE_HASH_TREE_H_

#include <functional>
#include <string>
#include <string_view>

#include "files/path.h"

namespace walk {
class ExcludeRules;
class PathScope;
}  // namespace walk

namespace payload {

class ProgressSink;
class RemoteLanes;

// Receives one file that was read and hashed: its path relative to the
// walked root (components joined by "/") and its 32-byte tree-hash root.
using RecordFn = std::function<void(const files::FsPath& relative_path, const std::string& root)>;

// Receives one entry of the walk that could not be hashed: a file that
// could not be read (or is a pipe, a socket, a device, a refused name) or
// a directory that could not be listed (`directory`), by its path relative
// to the root. It has been logged already.
using UnreadableFn = std::function<void(const files::FsPath& relative_path, bool directory)>;

// Makes the text a caller keeps for a file it records (its relative path
// and 32-byte root) into *out; false when the path had to be changed to be
// held (it is then logged). Called on the thread that hashed the file, so
// it must touch nothing but *out.
using RecordEncoder = bool (*)(std::string_view relative_path, std::string_view root,
                               std::string* out);

// Whether a text another process made with the encoder can be a record:
// what cannot is refused as a garbled reply.
using RecordTextCheck = bool (*)(std::string_view text);

// Receives the text `encoder` made of one file, in the order of the records,
// and, when the path in it had to be changed to be held (the encoder said
// so, and it was logged), the file's path relative to the root as it is on
// disk, which the text no longer tells; empty otherwise.
using RecordTextFn = std::function<void(std::string_view text, std::string_view disk_path)>;

// Receives a directory that was not entered because it lies on another
// file system than the root's, by its path relative to the root.
using NotEnteredFn = std::function<void(const files::FsPath& relative_path)>;

// How HashTree works; the results never depend on it.
struct HashTreeOptions {
  // Threads that read and hash; 1 does everything on the calling thread.
  unsigned jobs = 1;
  // Whether a walk that cannot start all `jobs` threads (or all the lanes
  // of `remote`) says so in a WARNING before it goes on with those it has;
  // false where `jobs` was a default rather than asked for.
  bool warn_when_fewer_start = true;
  // Told of the progress; may be null.
  ProgressSink* progress = nullptr;
  // When both are set, each recorded file goes to on_record_text as the
  // text `encoder` made of it, instead of to HashTree's on_record: the
  // per-file work is then done where the file was hashed.
  RecordEncoder encoder = nullptr;
  RecordTextFn on_record_text = nullptr;
  // With `remote` and an encoder: the shape every record text that comes
  // back from another process must have. Null takes any.
  RecordTextCheck record_text_check = nullptr;
  // When set, receives how many threads were started besides the calling
  // one: never more than there was work for at once.
  unsigned* threads_started = nullptr;
  // When set, receives how many threads carried the batches of `remote`'s
  // lanes: a few, however many lanes there are.
  unsigned* lane_threads_started = nullptr;
  // When set, receives the most entries that were held at once (listed
  // and not yet handed on), which held_entries_budget bounds.
  size_t* peak_held_entries = nullptr;
  // Entries listed and not yet handed on beyond which no directory is
  // listed ahead of need; 0 for the default. Tests make it tiny, so that
  // the walk must work at the edge of its memory bound.
  size_t held_entries_budget = 0;
  // When set, ranges of files, files read whole and pieces of large files
  // may also be done by executors in other processes (remote_work.h); the
  // directories are listed here. Null: everything is done here.
  RemoteLanes* remote = nullptr;
  // With `remote`: directories are listed there too. A directory travels
  // whole, as one item: the executor lists it, hashes its files and sends
  // back their records in order, joined where they were made, with what
  // needs a decision here (its subdirectories, links to directories,
  // large files to share out, messages) at its place among them. What
  // depends on order is still decided here alone, as the merge passes it.
  bool remote_lists = false;
  // With `remote`: this process's own threads take no item that a lane
  // can carry; it only joins, decides and reports. Items are done here
  // only when a lane fails them.
  bool remote_only = false;

  // What the walk leaves out. Unlike the fields above, these change the
  // results, and a check must be given the same as the run it checks.
  //
  // Entries these rules exclude are dropped as their directory is listed:
  // never examined, opened, counted in the progress nor reported, and
  // nothing below them is walked. Null or empty for none.
  const walk::ExcludeRules* excludes = nullptr;
  // Directories on another file system than the root's (by the device of
  // their status, links followed) are not entered, silently; each one is
  // handed to on_not_entered when that is set, in path order, from the
  // calling thread. Files are read wherever they lie.
  bool one_file_system = false;
  NotEnteredFn on_not_entered = nullptr;
  // When set, only the parts of the tree it names are walked, and the
  // directories on the way to them listed (walk/path_scope.h): nothing
  // else is opened, read, counted or reported. It must outlive the call.
  const walk::PathScope* scope = nullptr;
};

// Walks every file below `root` (made absolute by the caller), hashes each
// one and hands it to `on_record` in byte order of the paths. What cannot
// be read or listed is logged at ERROR ("Could not read ...") and handed
// to `on_unreadable` when given, in the same order among the records (a
// directory where its entries would be). The other warnings of a run are
// logged here as well, always in that order, from the calling thread, so
// that the records, the messages and their order are the same for any
// number of threads and any order a file system lists a directory in.
// Returns false when the root itself could not be listed (nothing below it
// was seen, so an empty result says nothing about the tree); true
// otherwise.
bool HashTree(const files::FsPath& root, const HashTreeOptions& options, const RecordFn& on_record,
              const UnreadableFn& on_unreadable = UnreadableFn());

}  // namespace payload

#endif  // ENGINE_HASH_TREE_H_
