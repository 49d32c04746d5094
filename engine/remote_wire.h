// The bytes of a batch and of its reply (remote_work.h), internal to
// engine/: integers in the machine's own order, strings with their length
// first. A Reader never reads past its end: once a read fails, every later
// one fails too and `ok()` says so, so a decoder checks once at the end.
#ifndef ENGINE_REMOTE_WIRE_H_
#define ENGINE_REMOTE_WIRE_H_

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace payload {
namespace remote_wire {

// The first byte of every reply: a batch whose tasks have nothing to say
// (a range of directories only) still gets a reply that is not empty, and
// an empty one always means a refusal.
constexpr uint8_t kReplyMark = 0x52;

// What a batch's task asks.
enum class Task : uint8_t {
  kFiles = 1,  // Open and hash some files of one directory.
  kPiece = 2,  // Hash one piece of a large file.
  kDirectory = 3,  // List one directory and hash its files.
};

// What became of one file of a kFiles task.
enum class FileState : uint8_t {
  kNotOpened = 0,  // Refused or could not be opened: not read.
  kRead = 1,       // Read (or its read failed): the outcome follows.
  kHandedOn = 2,   // Large: handed on whole or in pieces; its status follows.
};

// How a kDirectory task ended.
enum class Listing : uint8_t {
  kUnlisted = 0,   // Could not be reached or listed: nothing follows.
  kListed = 1,     // Listed; its entries follow.
  kBrokenOff = 2,  // The listing broke off; the entries before follow.
};

// An entry of a listed directory that the walking side must see on its
// own, at its place among the records (a kDirectory task's reply). The
// files recorded cleanly between two of them come as one run of records.
enum class Stop : uint8_t {
  kDirectory = 1,        // A subdirectory: its identity follows.
  kThroughLink = 2,      // A directory reached through a link: its identity.
  kUnlisted = 3,         // A directory whose path is too long to be listed.
  kOtherFileSystem = 4,  // Not entered for one_file_system.
  kFile = 5,             // A file with a message or no record: its outcome.
  kHandedOn = 6,         // A large file to share out: its status.
};

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}
  template <typename T>
  void Put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_->append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void PutString(std::string_view text) {
    Put<uint32_t>(static_cast<uint32_t>(text.size()));
    out_->append(text.data(), text.size());
  }
  void PutBytes(const void* data, size_t size) {
    out_->append(static_cast<const char*>(data), size);
  }

 private:
  std::string* const out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  T Get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    GetBytes(&value, sizeof value);
    return value;
  }
  std::string GetString() { return std::string(GetView()); }
  // A string as it lies in what is read.
  std::string_view GetView() {
    const uint32_t size = Get<uint32_t>();
    if (!ok_ || size > in_.size()) {
      ok_ = false;
      return std::string_view();
    }
    const std::string_view text = in_.substr(0, size);
    in_.remove_prefix(size);
    return text;
  }
  void GetBytes(void* data, size_t size) {
    if (!ok_ || size > in_.size()) {
      ok_ = false;
      memset(data, 0, size);
      return;
    }
    memcpy(data, in_.data(), size);
    in_.remove_prefix(size);
  }
  // A count of things that each take at least `least` bytes: one larger
  // than what is left could not be honest, and would make the decoder
  // reserve memory for nothing.
  uint32_t GetCount(size_t least) {
    const uint32_t count = Get<uint32_t>();
    if (ok_ && static_cast<uint64_t>(count) * least > in_.size()) ok_ = false;
    return ok_ ? count : 0;
  }
  bool ok() const { return ok_; }
  bool at_end() const { return in_.empty(); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// A name a listing could have given: what a path is made of.
inline bool IsEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A run of records joined where they were made (a kDirectory task's
// reply): each record's text, its length first. TakeFromRun takes the
// next one off the front; false at the end, or where the run is cut short.
inline void AppendToRun(std::string* run, std::string_view text) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  run->append(reinterpret_cast<const char*>(&length), sizeof length);
  run->append(text);
}
inline bool TakeFromRun(std::string_view* run, std::string_view* text) {
  uint32_t length;
  if (run->size() < sizeof length) return false;
  memcpy(&length, run->data(), sizeof length);
  if (length > run->size() - sizeof length) return false;
  *text = run->substr(sizeof length, length);
  run->remove_prefix(sizeof length + length);
  return true;
}

// The excludes' patterns (walk::ExcludeRules::Patterns) and a scope's
// parts as one text, and back: what a kDirectory task lists by.
std::string ListingRulesText(const std::vector<std::string>& patterns,
                             const std::vector<std::string>& parts);
bool ReadListingRules(std::string_view text, std::vector<std::string>* patterns,
                      std::vector<std::string>* parts);

}  // namespace remote_wire
}  // namespace payload

#endif  // ENGINE_REMOTE_WIRE_H_
