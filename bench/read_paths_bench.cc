// What it costs to feed a file held in the page cache to the tree hasher
// by copying it out with pread(2) into a buffer of 64 KiB, 256 KiB or
// 1 MiB, against handing it on in place from read-only mappings of 4 MiB
// windows (MAP_POPULATE, unmapped after each), on one thread with one
// 1 GiB file and on eight threads that each hash a 1 GiB file of their
// own. This decides whether the reader maps files at all. And one 1 GiB
// file cut into 4 MiB pieces that fourteen threads hash as they take them,
// by copies of 64 KiB against one mapping of the whole file shared by all,
// its pages faulted in by the readers or populated when it is made: this
// decides how the pieces of a large file are read.
//
// Each round runs every variant once, in an order shuffled per round, so
// the variants of one round meet the same load; each variant's figure is
// its ratio to the mapped read of the same round, and what is printed is
// the median over the rounds (and the median time per variant). The files
// are made once, before the first round, and stay in the page cache.
//
// Usage: read_paths_bench [--dir DIR] [--rounds N] [--keep]
//   --dir     where the 1 GiB files go (default /var/tmp/payload_read_paths);
//             a tmpfs holds its pages differently from a disk file system
//   --rounds  rounds (default 11)
//   --keep    leave the files for the next run
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hashing/file_pieces.h"
#include "hashing/piece_hasher.h"
#include "hashing/tree_hasher.h"

namespace {

constexpr size_t kFileBytes = size_t{1} << 30;
constexpr size_t kHandOnBytes = size_t{64} << 10;  // What the reader hands on per call.
constexpr size_t kWindowBytes = size_t{4} << 20;
constexpr int kThreads = 8;
constexpr int kPieceThreads = 14;

// Makes `path` hold kFileBytes of varied bytes unless it already does.
bool MakeFile(const std::string& path, uint64_t seed) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && static_cast<size_t>(status.st_size) == kFileBytes) {
    return true;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(kWindowBytes / 8);
  std::mt19937_64 engine(seed);
  bool ok = true;
  for (size_t at = 0; at < kFileBytes && ok; at += kWindowBytes) {
    for (uint64_t& word : block) word = engine();
    ok = write(fd, block.data(), kWindowBytes) == static_cast<ssize_t>(kWindowBytes);
  }
  return close(fd) == 0 && ok;
}

// Every byte of the file through the hasher, copied with pread(2).
std::string HashByCopies(const std::string& path, size_t buffer_bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const std::unique_ptr<char[]> buffer(new char[buffer_bytes]);
  payload::TreeHasher hasher;
  off_t at = 0;
  for (;;) {
    const ssize_t count = pread(fd, buffer.get(), buffer_bytes, at);
    if (count <= 0) break;
    hasher.Update(buffer.get(), static_cast<size_t>(count));
    at += count;
  }
  close(fd);
  return hasher.Finish();
}

// Every byte of the file through the hasher, in place from mapped windows,
// handed on kHandOnBytes at a time as the reader did.
std::string HashMapped(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  payload::TreeHasher hasher;
  for (size_t at = 0; at < kFileBytes; at += kWindowBytes) {
    const size_t length = std::min(kWindowBytes, kFileBytes - at);
    void* window =
        mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(at));
    if (window == MAP_FAILED) break;
    const char* bytes = static_cast<const char*>(window);
    for (size_t in = 0; in < length; in += kHandOnBytes) {
      hasher.Update(bytes + in, std::min(kHandOnBytes, length - in));
    }
    munmap(window, length);
  }
  close(fd);
  return hasher.Finish();
}

// How the pieces of one file are read.
enum class Pieces { kNone, kCopies, kShared, kSharedPopulated };

// The root of the file, cut into pieces of kPieceBytes that `threads`
// threads hash as they take them, read as `how` says; the pieces' digests
// joined as the walk joins them.
std::string HashInPieces(const std::string& path, int threads, Pieces how) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const char* mapped = nullptr;
  if (how != Pieces::kCopies) {
    const int flags = MAP_PRIVATE | (how == Pieces::kSharedPopulated ? MAP_POPULATE : 0);
    void* whole = mmap(nullptr, kFileBytes, PROT_READ, flags, fd, 0);
    if (whole == MAP_FAILED) {
      close(fd);
      return std::string();
    }
    mapped = static_cast<const char*>(whole);
  }
  const size_t count = (kFileBytes + payload::kPieceBytes - 1) / payload::kPieceBytes;
  std::vector<std::vector<payload::SubtreeDigest>> pieces(count);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    std::vector<char> buffer(kHandOnBytes);
    for (size_t piece = next.fetch_add(1); piece < count; piece = next.fetch_add(1)) {
      const size_t offset = piece * payload::kPieceBytes;
      const size_t length = std::min<size_t>(payload::kPieceBytes, kFileBytes - offset);
      payload::PieceHasher hasher;
      for (size_t at = 0; at < length; at += kHandOnBytes) {
        const size_t size = std::min(kHandOnBytes, length - at);
        if (mapped != nullptr) {
          hasher.Update(mapped + offset + at, size);
        } else if (pread(fd, buffer.data(), size, static_cast<off_t>(offset + at)) ==
                   static_cast<ssize_t>(size)) {
          hasher.Update(buffer.data(), size);
        }
      }
      hasher.Finish(&pieces[piece]);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  if (mapped != nullptr) munmap(const_cast<char*>(mapped), kFileBytes);
  close(fd);
  return payload::JoinPieces(pieces);
}

struct Variant {
  const char* name;
  int threads;
  size_t buffer_bytes;    // 0: mapped windows.
  const char* reference;  // The variant of the same round it is compared with.
  Pieces pieces = Pieces::kNone;  // Else: one file, in pieces.
};

constexpr Variant kVariants[] = {
    {"mmap 4 MiB windows, 1 thread", 1, 0, "mmap 4 MiB windows, 1 thread"},
    {"pread 64 KiB, 1 thread", 1, size_t{64} << 10, "mmap 4 MiB windows, 1 thread"},
    {"pread 256 KiB, 1 thread", 1, size_t{256} << 10, "mmap 4 MiB windows, 1 thread"},
    {"pread 1 MiB, 1 thread", 1, size_t{1} << 20, "mmap 4 MiB windows, 1 thread"},
    {"mmap 4 MiB windows, 8 threads", kThreads, 0, "mmap 4 MiB windows, 8 threads"},
    {"pread 64 KiB, 8 threads", kThreads, size_t{64} << 10, "mmap 4 MiB windows, 8 threads"},
    {"pread 1 MiB, 8 threads", kThreads, size_t{1} << 20, "mmap 4 MiB windows, 8 threads"},
    {"pieces, one mapping, 14 threads", kPieceThreads, 0, "pieces, one mapping, 14 threads",
     Pieces::kShared},
    {"pieces, populated, 14 threads", kPieceThreads, 0, "pieces, one mapping, 14 threads",
     Pieces::kSharedPopulated},
    {"pieces, pread 64 KiB, 14 threads", kPieceThreads, kHandOnBytes,
     "pieces, one mapping, 14 threads", Pieces::kCopies},
};
constexpr size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];

size_t IndexOf(const char* name) {
  for (size_t i = 0; i < kVariantCount; ++i) {
    if (std::strcmp(kVariants[i].name, name) == 0) return i;
  }
  std::abort();
}

// Seconds for `variant` to hash its files; thread i hashes files[i], or
// the threads share the pieces of files[0]. The
// roots land in *roots so that every variant can be checked against the
// others.
double TimeVariant(const Variant& variant, const std::vector<std::string>& files,
                   std::vector<std::string>* roots) {
  if (variant.pieces != Pieces::kNone) {
    const auto start = std::chrono::steady_clock::now();
    roots->assign(1, HashInPieces(files[0], variant.threads, variant.pieces));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  roots->assign(static_cast<size_t>(variant.threads), std::string());
  const auto hash = [&](int i) {
    const std::string& path = files[static_cast<size_t>(i)];
    (*roots)[static_cast<size_t>(i)] =
        variant.buffer_bytes == 0 ? HashMapped(path) : HashByCopies(path, variant.buffer_bytes);
  };
  const auto start = std::chrono::steady_clock::now();
  if (variant.threads == 1) {
    hash(0);
  } else {
    std::vector<std::thread> workers;
    for (int i = 0; i < variant.threads; ++i) workers.emplace_back(hash, i);
    for (std::thread& worker : workers) worker.join();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/var/tmp/payload_read_paths";
  int rounds = 11;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--rounds N] [--keep]\n", argv[0]);
      return 2;
    }
  }
  mkdir(dir.c_str(), 0700);
  std::vector<std::string> files;
  for (int i = 0; i < kThreads; ++i) {
    files.push_back(dir + "/file" + std::to_string(i));
    if (!MakeFile(files.back(), static_cast<uint64_t>(i) + 1)) {
      std::fprintf(stderr, "cannot make %s\n", files.back().c_str());
      return 1;
    }
  }
  std::printf("%u cores online, %d rounds, files of %zu MiB in %s\n",
              std::thread::hardware_concurrency(), rounds, kFileBytes >> 20, dir.c_str());

  // One untimed pass of each variant brings every file into the cache and
  // gives the roots that every later pass must repeat.
  std::vector<std::vector<std::string>> expected(kVariantCount);
  for (size_t v = 0; v < kVariantCount; ++v) TimeVariant(kVariants[v], files, &expected[v]);
  for (size_t v = 0; v < kVariantCount; ++v) {
    const size_t ref = IndexOf(kVariants[v].reference);
    if (expected[v] != expected[ref] || expected[v][0].empty()) {
      std::fprintf(stderr, "%s: roots differ from %s\n", kVariants[v].name, kVariants[ref].name);
      return 1;
    }
  }

  std::vector<std::vector<double>> seconds(kVariantCount);
  std::vector<std::vector<double>> ratios(kVariantCount);
  std::vector<size_t> order(kVariantCount);
  for (size_t v = 0; v < kVariantCount; ++v) order[v] = v;
  std::mt19937 shuffle_engine(2024);
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle_engine);
    std::vector<double> this_round(kVariantCount);
    for (const size_t v : order) {
      std::vector<std::string> roots;
      this_round[v] = TimeVariant(kVariants[v], files, &roots);
      if (roots != expected[v]) {
        std::fprintf(stderr, "%s: roots changed between passes\n", kVariants[v].name);
        return 1;
      }
    }
    for (size_t v = 0; v < kVariantCount; ++v) {
      seconds[v].push_back(this_round[v]);
      ratios[v].push_back(this_round[v] / this_round[IndexOf(kVariants[v].reference)]);
    }
  }

  std::printf("%-32s %12s %10s %22s\n", "variant", "median s", "GiB/s", "time / mapped (median)");
  for (size_t v = 0; v < kVariantCount; ++v) {
    const double median = Median(seconds[v]);
    const int files_hashed = kVariants[v].pieces == Pieces::kNone ? kVariants[v].threads : 1;
    const double gib = static_cast<double>(files_hashed) * kFileBytes / double(1 << 30);
    std::printf("%-32s %12.3f %10.2f %22.3f\n", kVariants[v].name, median, gib / median,
                Median(ratios[v]));
  }
  if (!keep) {
    for (const std::string& file : files) unlink(file.c_str());
    rmdir(dir.c_str());
  }
  return 0;
}
