/*
 * Runs the built tool as a child process for the end-to-end tests, and works out by separate code
 * what it ought to have written. RunTool prepares arguments, environment and pipes, forks, then
 * collects output under one deadline until the streams end, and last reads the exit status and
 * looks for sanitizer reports. Runs as nobody use a copy of the binary from ReachableByNobody,
 * kept until the test process ends. The TempTree methods build the tree a run works on, and
 * ExpectedManifest hashes the same contents with the reference functions, giving text to compare
 * with the tool's. Failures come back as false, an empty string or a result still at its defaults,
 * so callers must look at them.
 */
#include "tests/run_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"

extern char** environ;

namespace run_harness {
namespace {

constexpr size_t kLeafBytes = 4096;
// A SHA-256 digest is 32 bytes, so a full group of 128 holds 4096 bytes, the same size as a leaf.
constexpr size_t kFanOut = 128;
// The exit status that TSAN_OPTIONS=exitcode=66 gives a run with a report.
constexpr int kSanitizerExitStatus = 66;

// Enters `directory` one component at a time, so that a path longer than
// PATH_MAX can still be entered. Returns false on failure.
bool EnterDirectory(const std::string& directory) {
  size_t start = 0;
  if (!directory.empty() && directory[0] == '/') {
    if (chdir("/") != 0) return false;
    start = 1;
  }
  while (start < directory.size()) {
    size_t end = directory.find('/', start);
    if (end == std::string::npos) end = directory.size();
    // Empty components are skipped, so doubled or trailing slashes do no harm: "/a//b" enters "a",
    // finds nothing between the two slashes, then enters "b".
    if (end > start) {
      std::string component = directory.substr(start, end - start);
      if (chdir(component.c_str()) != 0) return false;
    }
    start = end + 1;
  }
  return true;
}

// The monotonic clock is used because a deadline must not move when the wall clock is set.
int64_t MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Copies `from` to the new file `to`, executable by all; false on failure.
bool CopyExecutable(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_EXCL makes an existing file or link at this name a failure, so nothing already there is
  // written over or followed.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool copied = out >= 0;
  char buffer[65536];
  for (ssize_t n; copied && (n = read(in, buffer, sizeof(buffer))) != 0;) {
    // A read error (n below 0) and a short write both end the loop as failures; a partial copy is
    // left for the caller to remove.
    copied = n > 0 && write(out, buffer, static_cast<size_t>(n)) == n;
  }
  // Whatever the umask took away.
  copied = copied && fchmod(out, 0755) == 0;
  // An error delayed until close also means the copy may be incomplete.
  if (out >= 0 && close(out) != 0) copied = false;
  close(in);
  return copied;
}

// The directory of ReachableByNobody's copies, removed with them when the
// process ends. One binary is copied at most once.
class NobodyCopies {
 public:
  NobodyCopies() = default;
  NobodyCopies(const NobodyCopies&) = delete;
  NobodyCopies& operator=(const NobodyCopies&) = delete;
  ~NobodyCopies() {
    // The copies go first, since rmdir removes nothing but an empty directory.
    for (const auto& [binary, copy] : copies_) unlink(copy.c_str());
    if (!directory_.empty()) rmdir(directory_.c_str());
  }

  // Returns the earlier copy if this path was asked for before, otherwise makes one. The directory
  // is made on first need, so a process that runs nothing as nobody leaves /tmp alone. An empty
  // string means failure.
  std::string For(const std::string& binary) {
    for (const auto& [copied, copy] : copies_) {
      if (copied == binary) return copy;
    }
    if (directory_.empty()) {
      char name[] = "/tmp/payload-nobody-XXXXXX";
      if (mkdtemp(name) == nullptr) return std::string();
      directory_ = name;
      // mkdtemp makes it 0700: open it to everyone for searching.
      if (chmod(directory_.c_str(), 0755) != 0) return std::string();
    }
    // The running number keeps binaries with the same base name apart: "/x/tool" and then
    // "/y/tool" become "0-tool" and "1-tool". With no slash in the path, rfind gives npos, and
    // adding 1 wraps to 0, which takes the whole name.
    const std::string copy = directory_ + "/" + std::to_string(copies_.size()) + "-" +
                             binary.substr(binary.rfind('/') + 1);
    if (!CopyExecutable(binary, copy)) {
      // The number is not used up by a failure, so a partial file left here would make the next
      // attempt fail on O_EXCL and would keep the directory from being removed.
      unlink(copy.c_str());
      return std::string();
    }
    copies_.emplace_back(binary, copy);
    return copy;
  }

 private:
  std::string directory_;
  std::vector<std::pair<std::string, std::string>> copies_;  // binary, copy
};

// Returns the 32 raw digest bytes, not hexadecimal text, so digests can be joined and hashed
// again.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Makes each directory above the last component, from the top down: for "/t/a/b.txt" it makes "/t"
// and "/t/a". The search starts at 1 to pass over the leading slash, and directories already there
// are accepted.
bool MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// A tool built under a sanitizer reports what it found on standard error
// and goes on, or ends with the status the sanitizer's options give
// (scripts/test sets 66, which the tool never uses). Either fails the test
// that ran it, whatever that test looks at.
void FailOnSanitizerReport(const RunResult& result) {
  for (const char* banner : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                             ": runtime error: ", "ERROR: LeakSanitizer:"}) {
    const size_t at = result.standard_error.find(banner);
    if (at != std::string::npos) {
      ADD_FAILURE() << "the tool's run holds a sanitizer report:\n"
                    << result.standard_error.substr(at, 4000);
      return;
    }
  }
  if (result.exited && result.exit_status == kSanitizerExitStatus) {
    ADD_FAILURE() << "the tool ended with status " << kSanitizerExitStatus
                  << ", a sanitizer's report:\n"
                  << result.standard_error.substr(0, 4000);
  }
}

}  // namespace

// The watch is set before `run` and read after it, with the kernel queueing events in between. It
// covers direct entries of `directory`, not those of its subdirectories. The watch is
// non-blocking, so the read that finds the queue empty fails and ends the loop instead of waiting.
bool NamesOpenedDuring(const std::string& directory, std::set<std::string>* opened,
                       const std::function<void()>& run) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return false;
  if (inotify_add_watch(watch, directory.c_str(), IN_OPEN) < 0) {
    close(watch);
    return false;
  }
  run();
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t count = read(watch, buffer, sizeof buffer);
    if (count <= 0) break;
    for (ssize_t at = 0; at < count;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // An event for the directory itself carries no name and has len 0. Otherwise the name
      // follows the header, ended by a null byte, and len counts its padding too, so the step
      // below lands on the next header.
      if (event.len > 0) opened->insert(buffer + at + sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  close(watch);
  return true;
}

// Opens `path` itself and tells whether the watch reported `name`, which shows that a missing name
// in a later test means something. O_NONBLOCK keeps the open of a pipe without a writer from
// waiting.
bool SeesOpenOf(const std::string& directory, const std::string& path, const std::string& name) {
  std::set<std::string> opened;
  const bool watched = NamesOpenedDuring(directory, &opened, [&path] {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) close(fd);
  });
  return watched && opened.count(name) == 1;
}

RunResult RunTool(const std::string& given_binary, const std::string& directory,
                  const RunOptions& options) {
  RunResult result;
  const std::string binary = options.as_nobody ? ReachableByNobody(given_binary) : given_binary;
  if (binary.empty()) return result;

  // Everything the child needs is made before the fork.
  std::vector<std::string> argument_texts;
  argument_texts.push_back(binary);
  for (const auto& argument : options.arguments) argument_texts.push_back(argument);
  std::vector<char*> argv;
  // Pointers are taken once the vector is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An inherited entry is dropped when an option sets the same name. The comparison includes the
    // '=', so "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1" alone.
    const bool replaced = std::any_of(
        options.environment.begin(), options.environment.end(), [&text](const std::string& set) {
          const size_t name_end = set.find('=');
          return name_end != std::string::npos &&
                 text.substr(0, name_end + 1) == std::string_view(set).substr(0, name_end + 1);
        });
    if (!replaced) environment_texts.emplace_back(text);
  }
  for (const auto& set : options.environment) environment_texts.push_back(set);
  std::vector<char*> envp;
  for (auto& text : environment_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  // child_out and child_err become the child's standard output and error;
  // out[0] and err[0] are read here. A close-on-exec pipe carries a failure
  // the child reports before exec; end of file on it means the exec
  // happened.
  int child_out = -1;
  int child_err = -1;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return result;
  // The child's standard input, filled now: the reading end is held here
  // until the fork, so the writes cannot meet a closed pipe.
  int in[2] = {-1, -1};
  // All the input is written before any reader exists, so it must fit in the pipe, or the write
  // would block for good. A Linux pipe normally holds 65536 bytes, hence the resize for more.
  // Closing the writing end lets the child see end of file after the last byte; an empty string
  // gives it end of file at once.
  if (options.standard_input.has_value()) {
    const std::string& bytes = *options.standard_input;
    bool filled = pipe2(in, O_CLOEXEC) == 0;
    if (filled && bytes.size() > 65536) {
      filled = fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(bytes.size())) >= 0;
    }
    filled =
        filled && write(in[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (in[1] >= 0) close(in[1]);
    if (!filled) {
      if (in[0] >= 0) close(in[0]);
      close(report[0]);
      close(report[1]);
      return result;
    }
  }
  bool ready = true;
  // On a terminal, standard output and error share one descriptor, and out[0] stays -1, so
  // everything the tool writes arrives in result.standard_error.
  if (options.terminal_columns != 0) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = options.terminal_columns;
    ready = openpty(&err[0], &err[1], nullptr, nullptr, &size) == 0;
    if (ready) {
      fcntl(err[0], F_SETFD, FD_CLOEXEC);
      fcntl(err[1], F_SETFD, FD_CLOEXEC);
      child_out = child_err = err[1];
    }
  } else {
    ready = pipe2(err, O_CLOEXEC) == 0;
    child_err = err[1];
    if (ready && options.standard_output_reader_gone) {
      ready = pipe2(out, O_CLOEXEC) == 0;
      if (ready) {
        // The reading end is closed before the fork, so the tool's very first write already meets
        // a pipe without a reader.
        close(out[0]);
        out[0] = -1;
      }
      child_out = out[1];
    } else if (ready && options.standard_output_path.empty()) {
      ready = pipe2(out, O_CLOEXEC) == 0;
      child_out = out[1];
    }
  }
  const auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1], in[0]}) {
      if (fd >= 0) close(fd);
    }
  };
  if (!ready) {
    close_all();
    return result;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    bool ok = true;
    if (options.standard_input_on_terminal && options.terminal_columns != 0) {
      ok = dup2(err[1], 0) == 0;
    } else if (in[0] >= 0) {
      ok = dup2(in[0], 0) == 0;
    } else {
      const int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0) dup2(null_fd, 0);
    }
    if (child_out < 0) {
      child_out = open(options.standard_output_path.c_str(), O_WRONLY | O_NOCTTY);
      ok = child_out >= 0;
    }
    // The copies dup2 makes do not carry close-on-exec, so 0, 1 and 2 survive the exec while the
    // original descriptors close.
    ok = ok && dup2(child_out, 1) == 1 && dup2(child_err, 2) == 2;
    // Whatever this process does with SIGPIPE, the tool starts with the
    // default, which ends a process that writes into a closed pipe.
    if (ok && options.standard_output_reader_gone) signal(SIGPIPE, SIG_DFL);
    if (ok && options.file_size_limit != RLIM_INFINITY) {
      // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
      // instead of ending the tool.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit = {options.file_size_limit, options.file_size_limit};
      ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The directory is entered before privileges are dropped, so nobody needs no search permission
    // on the directories above it. The exec comes after both steps: nobody must be able to reach
    // the binary, and a relative binary path would be looked up from here.
    ok = ok && EnterDirectory(directory);
    if (ok && options.as_nobody) ok = files::DropToNobody().empty();
    if (ok) execve(binary.c_str(), argv.data(), envp.data());
    // Reached when a step above failed or execve returned, which it does on failure alone. The
    // byte tells the parent that the tool did not start.
    char failed = 1;
    ssize_t ignored = write(report[1], &failed, 1);
    (void)ignored;
    // _exit skips static destructors and stdio flushing; a plain exit here could delete the copies
    // that the parent's NobodyCopies still needs.
    _exit(127);
  }
  files::ScopedChild child(pid);
  // Only the child holds the writing ends now, so the reading ends see the
  // end once it is gone (a pseudo-terminal's side reports EIO then).
  for (int* fd : {&out[1], &err[1], &report[1], &in[0]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (pid < 0) {
    close_all();
    return result;
  }

  // One deadline covers the whole run, so a tool that keeps writing slowly cannot extend it.
  const int64_t deadline = MonotonicMillis() + int64_t{options.timeout_seconds} * 1000;
  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  if (out[0] >= 0) {
    fds.push_back({out[0], POLLIN, 0});
    sinks.push_back(&result.standard_output);
  }
  fds.push_back({err[0], POLLIN, 0});
  sinks.push_back(&result.standard_error);
  size_t open_count = fds.size();
  while (open_count > 0) {
    int64_t left = deadline - MonotonicMillis();
    if (left <= 0) {
      child.Kill();
      result.timed_out = true;
      break;
    }
    int polled = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (polled < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // A hang-up also sets revents, so a closed stream gets here and is recognised by what read
      // returns.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors. Marking the entry instead of erasing it keeps fds and
        // sinks matched by index.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  const int status = child.Wait();
  char failed = 0;
  // No byte means the exec closed the pipe, so the tool started; one byte means the child failed
  // before that. This read can end only because the parent closed its own report[1] after the
  // fork.
  result.started = read(report[0], &failed, 1) == 0;
  close(report[0]);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  FailOnSanitizerReport(result);
  return result;
}

std::string ReachableByNobody(const std::string& binary) {
  // Being static, the copies are shared by all runs in the process and removed when it ends.
  static NobodyCopies copies;
  return copies.For(binary);
}

// The check runs in a child so that the test process keeps its own privileges. The getuid test
// makes sure the drop really took place, since root would pass access on a directory closed to
// nobody. An empty string stands for success.
bool NobodyCanRunIn(const std::string& given_binary, const std::string& directory) {
  const std::string binary = ReachableByNobody(given_binary);
  if (binary.empty()) return false;
  const files::ChildResult result =
      files::RunInChild(files::ChildPrivileges::kDropToNobody, 10, [&] {
        return getuid() != 0 && access(binary.c_str(), X_OK) == 0 &&
                       access(directory.c_str(), W_OK | X_OK) == 0
                   ? std::string()
                   : std::string("cannot run or write there");
      });
  return result.outcome == files::ChildOutcome::kPassed;
}

std::vector<std::string> LinesWithoutTimes(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    // Keeps the '[' and cuts the 19 bytes after it: "[0102/030405.678901:ERROR:x" becomes
    // "[ERROR:x". The test goes by length alone, so shorter lines stay whole.
    if (line.size() >= 20) line.erase(1, 19);  // "MMDD/HHMMSS.uuuuuu:"
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Splits each line into severity and message: "[0102/030405.678901:ERROR:a.cc(7)] Bad" gives
// "ERROR" and "Bad". Other lines are kept whole as "unparsed", so stray output remains visible to
// the caller.
std::vector<LogEntry> ParseLogLines(std::string_view text) {
  std::vector<LogEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // "[MMDD/HHMMSS.uuuuuu:" is 20 bytes; the severity runs to the next ':'.
    size_t severity_end = line.find(':', 20);
    size_t message_start = line.find(")] ");
    // The length is tested first, so the fixed positions after it are within the line. Requiring
    // the severity's colon before ")] " keeps a colon inside the message from being taken for it.
    if (line.size() >= 20 && line[0] == '[' && line[5] == '/' && line[12] == '.' &&
        line[19] == ':' && severity_end != std::string_view::npos &&
        message_start != std::string_view::npos && severity_end < message_start) {
      entries.push_back({std::string(line.substr(20, severity_end - 20)),
                         std::string(line.substr(message_start + 3))});
    } else {
      entries.push_back({"unparsed", std::string(line)});
    }
  }
  return entries;
}

// Hashes the contents in blocks of 4096 bytes, then hashes groups of up to 128 digests until one
// is left. For 600000 bytes that is 147 leaves, then 2 digests (groups of 128 and 19), then the
// root. Short blocks and groups are hashed without padding.
std::string ReferenceTreeRoot(std::string_view contents) {
  std::vector<std::string> level;
  size_t offset = 0;
  // The body runs at least once, so empty contents give the hash of no bytes. A single leaf is
  // itself the root and is not hashed again.
  do {
    level.push_back(Sha256(contents.substr(offset, kLeafBytes)));
    offset += kLeafBytes;
  } while (offset < contents.size());
  while (level.size() > 1) {
    std::vector<std::string> next;
    for (size_t i = 0; i < level.size(); i += kFanOut) {
      std::string group;
      for (size_t j = i; j < std::min(level.size(), i + kFanOut); ++j) group += level[j];
      next.push_back(Sha256(group));
    }
    level.swap(next);
  }
  return level[0];
}

// Encodes six bits per character, highest first, in the URL variant of base64 without '=' padding.
// A 32-byte root gives 43 characters: 42 full ones and one for the last 4 bits.
std::string ReferenceRootText(std::string_view root) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : root) {
    // Bits already written are pushed out at the top of the unsigned value, which is harmless:
    // fewer than 6 are pending before each byte, and the mask below picks out the current six.
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  // Leftover bits are moved to the top of the last character, with zeros below: 4 bits are shifted
  // left by 2.
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  return text;
}

// Files appear in the order given, and json_path is inserted unchanged, so the caller must supply
// the order the tool uses and paths already escaped for JSON.
std::string ExpectedManifest(const std::vector<ExpectedFile>& files) {
  std::string text = "{\"block_size\":4096,\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"path\":\"" + files[i].json_path + "\",\"root_hash\":\"" +
            ReferenceRootText(ReferenceTreeRoot(files[i].contents)) + "\"}";
  }
  text += "],\"format\":\"treehash\",\"hash_block_size\":4096}";
  return text;
}

std::string TempTree::Abs(std::string_view relative) const {
  return path() + "/" + std::string(relative);
}

bool TempTree::WriteFile(std::string_view relative, std::string_view contents) const {
  const std::string path = Abs(relative);
  return MakeParents(path) && files::WriteTestFile(path, std::string(contents));
}

bool TempTree::MakeDir(std::string_view relative) const {
  std::string path = Abs(relative);
  return MakeParents(path) && (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST);
}

// The target is stored as written and need not exist; a relative one is resolved from the link's
// own directory, not from the tree's root.
bool TempTree::MakeLink(std::string_view relative, std::string_view target) const {
  std::string path = Abs(relative);
  return MakeParents(path) && symlink(std::string(target).c_str(), path.c_str()) == 0;
}

bool TempTree::MakeFifo(std::string_view relative) const {
  std::string path = Abs(relative);
  return MakeParents(path) && mkfifo(path.c_str(), 0644) == 0;
}

// Gives `owned` entries to nobody and takes all permission bits from `locked` ones. Changing the
// owner normally needs root, so an unprivileged run gets false; entries changed before a failure
// stay changed.
bool TempTree::HandToNobody(const std::vector<std::string>& owned,
                            const std::vector<std::string>& locked) const {
  uid_t uid;
  gid_t gid;
  if (!files::LookUpNobody(&uid, &gid)) return false;
  for (const std::string& name : owned) {
    if (chown(Abs(name).c_str(), uid, gid) != 0) return false;
  }
  for (const std::string& name : locked) {
    if (chmod(Abs(name).c_str(), 0) != 0) return false;
  }
  return true;
}

bool TempTree::ReadFile(std::string_view relative, std::string* contents) const {
  return files::ReadTestFile(Abs(relative), contents);
}

std::vector<std::string> TempTree::ListNames() const { return files::ListNames(path()); }

}  // namespace run_harness
