// Reading: ReadOpenFile serves every reader of a whole file and ReadRange
// every reader of a part, so the refusals and the result rules live in one
// place. Both come down to one loop of pread(2) into one buffer
// (ReadCopies), windows of a mapping handed on in place (ReadMapped), and
// the holes of a sparse file, asked for with SEEK_DATA and SEEK_HOLE and
// handed on as runs of zeros unread (ReadSpan).
//
// Per small file the read is one pread of one byte more than its size:
// coming up short, it shows the end, so neither a second read nor a closing
// status is needed (open, fstat, reopen, close of the reference, one read,
// close). A larger file is read up to its size at open, and a closing fstat,
// which also tells whether the file changed, confirms the end in place of
// the read that would report it. A mapping spares the copy out of the page
// cache: hashing a cached file from 4 MiB windows measured 8 to 15% faster
// on one thread than from copies in 64 KiB (4 to 10% against 1 MiB), and
// about even with eight threads each on its own file
// (bench/read_paths_bench.cc). Threads that read the pieces of one large
// file read them in place from one mapping of the whole file instead
// (ReadRangeInPlace), which none of them maps or unmaps: fourteen threads
// hashing a 1 GiB file in 4 MiB pieces measured about 10% faster so than
// from copies in 64 KiB, and larger copies slower still.
//
// A file that changes under the read is read on only as far as statuses
// show it, in a bounded number of rounds, each of which skips holes as the
// first read does: a file grown by a truncate to 1 TiB costs one status and
// one SEEK_DATA, not a terabyte of reads. Holes and mapped bytes cannot show
// a file cut short, and a mapped window may fault on it where copies would
// just come up short: so whichever the source, the end is held against the
// size at open, and a file that ends before it fails the read (EIO), the
// same for copies as for a mapping.
#include "files/read_range.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "files/file_status.h"
#include "files/mapped_read.h"
#include "files/pseudo_fs.h"

namespace files {
namespace {

// After this many rounds of reading on to a newer size, a file that still
// grows is taken as read.
constexpr int kMaxGrowthRounds = 3;
// A file whose size tells nothing is read in steps of this many bytes, its
// status asked again between them.
constexpr uint64_t kUnsizedStepBytes = 1 << 20;

// A buffer of at least kReadChunkBytes + 1 bytes: the caller's, or one
// made for this call.
class Scratch {
 public:
  explicit Scratch(std::vector<char>* given) {
    if (given == nullptr) {
      own_.reset(new char[kScratchBytes]);
      data_ = own_.get();
      return;
    }
    if (given->size() < kScratchBytes) given->resize(kScratchBytes);
    data_ = given->data();
  }
  char* get() const { return data_; }

 private:
  // One byte more than a chunk, so that a whole small file and the end
  // after it come in one read.
  static constexpr size_t kScratchBytes = kReadChunkBytes + 1;
  std::unique_ptr<char[]> own_;
  char* data_;
};

// How a run of reads up to an end ended.
enum class RunEnd {
  kReached,    // Every byte up to the end has been handed on.
  kEndOfFile,  // The file ended first: a read came back empty.
  kFailed,     // A read failed, or the file was cut short under a mapping (EIO).
};

ssize_t PreadRetrying(int fd, char* buffer, size_t size, uint64_t offset) {
  ssize_t count;
  do {
    count = pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  return count;
}

// The one read loop: hands on [*handed_on, end) of `fd` by pread into
// `buffer`, in runs of at most kReadChunkBytes. Only bytes that pread
// stored are ever handed on.
RunEnd ReadCopies(int fd, uint64_t end, ReadSink* sink, uint64_t* handed_on, char* buffer) {
  while (*handed_on < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunkBytes, end - *handed_on));
    const ssize_t count = PreadRetrying(fd, buffer, want, *handed_on);
    if (count < 0) return RunEnd::kFailed;
    if (count == 0) return RunEnd::kEndOfFile;
    sink->Bytes(buffer, static_cast<size_t>(count));
    *handed_on += static_cast<uint64_t>(count);
  }
  return RunEnd::kReached;
}

// What was handed on without being read from the file itself, so that
// only a later status can tell whether the file still holds it.
struct Unverified {
  uint64_t mapped_end = 0;  // The end of the last bytes handed on from a mapping.
  uint64_t zeros_end = 0;   // The end of the last hole handed on.
  uint64_t end() const { return std::max(mapped_end, zeros_end); }
};

// Where data runs may come from: windows mapped as `chunks` allows, or a
// mapping of the whole file made by another, where it has one.
struct Source {
  ChunkSource chunks = ChunkSource::kCopiesOnly;
  MappedFile mapped;
};

// Hands on [*handed_on, end) of `fd` in place from the mapping of the
// whole file where there is one, else from mapped windows where `source`
// allows and the run is long enough; the rest (and whatever a mapping
// left) by copies.
RunEnd ReadData(int fd, uint64_t end, const Source& source, ReadSink* sink, uint64_t* handed_on,
                Unverified* unverified, char* buffer) {
  const bool on_page = *handed_on % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) == 0;
  bool whole = true;
  if (source.mapped.data != nullptr && on_page && *handed_on < source.mapped.length) {
    whole = ReadInPlace(source.mapped.data, std::min(end, source.mapped.length), sink, handed_on);
  } else if (source.chunks == ChunkSource::kMappingAllowed &&
             end - *handed_on >= kMapThresholdBytes && on_page) {
    whole = ReadMapped(fd, end, sink, handed_on);
  } else {
    return ReadCopies(fd, end, sink, handed_on, buffer);
  }
  unverified->mapped_end = std::max(unverified->mapped_end, *handed_on);
  if (!whole) return RunEnd::kFailed;
  return ReadCopies(fd, end, sink, handed_on, buffer);
}

// Whether the status shows fewer bytes stored than the size: only then are
// holes worth asking for.
bool MayHaveHoles(const struct stat& status) {
  return status.st_size > 0 &&
         static_cast<uint64_t>(status.st_blocks) * 512 < static_cast<uint64_t>(status.st_size);
}

// Hands on [*handed_on, end) of the file `fd` whose latest status is
// `status`: holes as Zeros when it may have some and the file system tells
// them, the rest through ReadData.
RunEnd ReadSpan(int fd, const struct stat& status, uint64_t end, const Source& source,
                ReadSink* sink, uint64_t* handed_on, Unverified* unverified, char* buffer) {
  if (!MayHaveHoles(status)) return ReadData(fd, end, source, sink, handed_on, unverified, buffer);
  while (*handed_on < end) {
    const uint64_t at = *handed_on;
    const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    uint64_t data_start = at;
    if (data < 0) {
      // ENXIO: no data from here to the end of the file, a hole up to the
      // size in `status`; past that the reads tell where the file ends. Any
      // other error (holes not supported) reads the rest as data.
      const uint64_t size = static_cast<uint64_t>(status.st_size);
      if (errno != ENXIO || at >= size) {
        return ReadData(fd, end, source, sink, handed_on, unverified, buffer);
      }
      data_start = std::min(end, size);
    } else {
      data_start = std::min<uint64_t>(std::max<uint64_t>(static_cast<uint64_t>(data), at), end);
    }
    if (data_start > at) {
      sink->Zeros(data_start - at);
      *handed_on = data_start;
      unverified->zeros_end = data_start;
      continue;
    }
    const off_t hole = lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    uint64_t data_end = end;
    if (hole >= 0 && static_cast<uint64_t>(hole) > at) {
      data_end = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    }
    const RunEnd run = ReadData(fd, data_end, source, sink, handed_on, unverified, buffer);
    if (run != RunEnd::kReached) return run;
  }
  return RunEnd::kReached;
}

// One read of a whole file, as ReadOpenFile describes it. Run once.
class WholeFileRead {
 public:
  WholeFileRead(const OpenFile& file, size_t max_bytes, ChunkSource source, ReadSink* sink,
                char* buffer)
      : fd_(file.fd()),
        at_open_(file.status()),
        expected_(at_open_.st_size > 0 ? static_cast<uint64_t>(at_open_.st_size) : 0),
        max_bytes_(max_bytes),
        source_{source, MappedFile()},
        sink_(sink),
        buffer_(buffer) {}

  // True when the file was read to its end within the limit; else false
  // with errno.
  bool Run();
  // What Run saw. REQUIRES: Run() has returned.
  ReadReport Report();

 private:
  // Where the reads stand.
  enum class State {
    kWhole,   // A small file came whole in one read: nothing to confirm.
    kAtSize,  // Handed on up to a size a status showed; the end not yet known.
    kEnded,   // A read showed the end.
    // A status showed what has been handed on as the size, or the file
    // still grew after the last round: taken as the end.
    kConfirmed,
    kFailed,  // errno says why.
  };

  // Where a run of reads up to a size leaves the read.
  static State AfterRun(RunEnd run) {
    switch (run) {
      case RunEnd::kFailed:
        return State::kFailed;
      case RunEnd::kEndOfFile:
        return State::kEnded;
      case RunEnd::kReached:
        break;
    }
    return State::kAtSize;
  }

  // The one read of a file smaller than a chunk: one byte more than its
  // size at open.
  State ReadSmall();
  // Reads on to the size `status` shows, or to the limit and fails when
  // that size is past it.
  State ReadToSize(const struct stat& status);
  // Asks the status again and reads on as it tells.
  State ReadOn();
  // Reads on by up to kUnsizedStepBytes, or to the end the reads show.
  State ReadUnsizedStep();
  // Whether the read that ended in `state` is whole: holds the end against
  // the size at open and what was handed on unread.
  bool Finish(State state);
  bool Stat() {
    have_status_ = fstat(fd_, &status_) == 0;
    return have_status_;
  }

  const int fd_;
  const struct stat& at_open_;
  const uint64_t expected_;  // The size at open.
  const uint64_t max_bytes_;
  const Source source_;
  ReadSink* const sink_;
  char* const buffer_;

  uint64_t handed_on_ = 0;
  Unverified unverified_;
  int growth_rounds_ = 0;
  bool one_read_whole_ = false;  // ReadSmall returned kWhole.
  bool have_status_ = false;     // status_ holds the latest status.
  struct stat status_ = {};
};

WholeFileRead::State WholeFileRead::ReadSmall() {
  const ssize_t count = PreadRetrying(fd_, buffer_, static_cast<size_t>(expected_) + 1, handed_on_);
  if (count < 0) return State::kFailed;
  const uint64_t got = static_cast<uint64_t>(count);
  const uint64_t kept = std::min(got, max_bytes_);
  if (kept > 0) sink_->Bytes(buffer_, static_cast<size_t>(kept));
  handed_on_ = kept;
  if (got > max_bytes_) {
    errno = EFBIG;
    return State::kFailed;
  }
  if (got == expected_) {
    one_read_whole_ = true;
    return State::kWhole;
  }
  // Shorter: it ended early. Longer: it grew, or its size told nothing.
  return got < expected_ ? State::kEnded : State::kAtSize;
}

WholeFileRead::State WholeFileRead::ReadToSize(const struct stat& status) {
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  const uint64_t end = std::min(size, max_bytes_);
  const State state =
      AfterRun(ReadSpan(fd_, status, end, source_, sink_, &handed_on_, &unverified_, buffer_));
  if (state != State::kAtSize) return state;
  if (size > max_bytes_) {
    errno = EFBIG;
    return State::kFailed;
  }
  return State::kAtSize;
}

WholeFileRead::State WholeFileRead::ReadOn() {
  if (!Stat()) return State::kFailed;
  const uint64_t size = status_.st_size > 0 ? static_cast<uint64_t>(status_.st_size) : 0;
  if (size == handed_on_) return State::kConfirmed;
  if (size < handed_on_) return ReadUnsizedStep();
  // Grown. A file that keeps growing is taken as read this far.
  if (growth_rounds_ == kMaxGrowthRounds) return State::kConfirmed;
  ++growth_rounds_;
  return ReadToSize(status_);
}

WholeFileRead::State WholeFileRead::ReadUnsizedStep() {
  const uint64_t end = std::min(handed_on_ + kUnsizedStepBytes, max_bytes_);
  const State state = AfterRun(ReadCopies(fd_, end, sink_, &handed_on_, buffer_));
  if (state != State::kAtSize) return state;
  if (handed_on_ < max_bytes_) return State::kAtSize;
  // At the limit: one byte more tells whether the file goes on.
  const ssize_t count = PreadRetrying(fd_, buffer_, 1, handed_on_);
  if (count < 0) return State::kFailed;
  if (count == 0) return State::kEnded;
  errno = EFBIG;
  return State::kFailed;
}

bool WholeFileRead::Finish(State state) {
  if (state == State::kFailed) return false;
  if (state == State::kWhole) return true;
  if (state == State::kEnded && !Stat()) return false;
  const uint64_t size = status_.st_size > 0 ? static_cast<uint64_t>(status_.st_size) : 0;
  const bool ended_early = state == State::kEnded && handed_on_ < expected_;
  if ((ended_early || size < expected_ || size < unverified_.end()) &&
      !IsOnKernelPseudoFileSystem(fd_)) {
    errno = EIO;
    return false;
  }
  return true;
}

bool WholeFileRead::Run() {
  State state = expected_ < kReadChunkBytes ? ReadSmall() : ReadToSize(at_open_);
  while (state == State::kAtSize) state = ReadOn();
  return Finish(state);
}

ReadReport WholeFileRead::Report() {
  ReadReport report;
  report.bytes_read = handed_on_;
  if (!one_read_whole_) {
    const int saved = errno;
    if (!have_status_) Stat();
    // A status that cannot be read again cannot vouch for the bytes either.
    report.changed_while_read = !have_status_ || !SameUnchangedFile(at_open_, status_);
    errno = saved;
  }
  return report;
}

// ReadRange and ReadRangeInPlace.
bool ReadRangeFrom(const OpenFile& file, uint64_t offset, uint64_t length, const Source& source,
                   ReadSink* sink, uint64_t* covered, std::vector<char>* scratch) {
  const Scratch buffer(scratch);
  uint64_t handed_on = offset;
  Unverified unverified;
  const uint64_t end = offset + length;
  const RunEnd run =
      ReadSpan(file.fd(), file.status(), end, source, sink, &handed_on, &unverified, buffer.get());
  bool whole = run == RunEnd::kReached;
  if (run == RunEnd::kEndOfFile) errno = ENODATA;
  if (whole && unverified.end() > 0) {
    // Holes and mapped bytes do not show a file cut short: its size does.
    struct stat now;
    if (fstat(file.fd(), &now) != 0 || static_cast<uint64_t>(now.st_size) < end) {
      whole = false;
      errno = EIO;
    }
  }
  if (covered != nullptr) *covered = handed_on - offset;
  return whole;
}

}  // namespace

bool ReadRange(const OpenFile& file, uint64_t offset, uint64_t length, ChunkSource source,
               ReadSink* sink, uint64_t* covered, std::vector<char>* scratch) {
  return ReadRangeFrom(file, offset, length, Source{source, MappedFile()}, sink, covered, scratch);
}

bool ReadRangeInPlace(const OpenFile& file, MappedFile mapped, uint64_t offset, uint64_t length,
                      ReadSink* sink, uint64_t* covered, std::vector<char>* scratch) {
  return ReadRangeFrom(file, offset, length, Source{ChunkSource::kCopiesOnly, mapped}, sink,
                       covered, scratch);
}

bool ReadOpenFile(const OpenFile& file, size_t max_bytes, ChunkSource source, ReadSink* sink,
                  ReadReport* report, std::vector<char>* scratch) {
  const Scratch buffer(scratch);
  WholeFileRead read(file, max_bytes, source, sink, buffer.get());
  const bool whole = read.Run();
  if (report != nullptr) *report = read.Report();
  return whole;
}

}  // namespace files
