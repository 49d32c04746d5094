#include "tests/run_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace run_harness {
namespace {

constexpr size_t kLeafBytes = 4096;
constexpr size_t kFanOut = 128;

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
    if (end > start) {
      std::string component = directory.substr(start, end - start);
      if (chdir(component.c_str()) != 0) return false;
    }
    start = end + 1;
  }
  return true;
}

int64_t MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Removes `name` in `dir_fd` with everything below it; returns false when
// anything stayed.
bool RemoveAt(int dir_fd, const char* name) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(status.st_mode)) return unlinkat(dir_fd, name, 0) == 0;
  fchmodat(dir_fd, name, 0700, 0);  // a test may have made it unreadable
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
  }
  for (const auto& entry_name : names) ok = RemoveAt(fd, entry_name.c_str()) && ok;
  closedir(dir);
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

bool MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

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
      if (event.len > 0) opened->insert(buffer + at + sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  close(watch);
  return true;
}

bool LookUpNobody(uid_t* uid, gid_t* gid) {
  passwd* entry = getpwnam("nobody");
  if (entry == nullptr) return false;
  *uid = entry->pw_uid;
  *gid = entry->pw_gid;
  return true;
}

RunResult RunTool(const std::string& binary, const std::string& directory,
                  const RunOptions& options) {
  RunResult result;
  uid_t uid = 0;
  gid_t gid = 0;
  if (options.as_nobody && !LookUpNobody(&uid, &gid)) return result;

  std::vector<std::string> argument_texts;
  argument_texts.push_back(binary);
  for (const auto& argument : options.arguments) argument_texts.push_back(argument);
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // out, err, and a close-on-exec pipe on which the child reports a failure
  // before exec; end of file on it means the exec happened.
  int out[2], err[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) return result;
  if (pipe2(report, O_CLOEXEC) != 0) return result;

  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    bool ok = true;
    if (options.file_size_limit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit = {options.file_size_limit, options.file_size_limit};
      ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ok = ok && EnterDirectory(directory);
    if (ok && options.as_nobody) {
      ok = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
    }
    if (ok) execv(binary.c_str(), argv.data());
    char failed = 1;
    ssize_t ignored = write(report[1], &failed, 1);
    (void)ignored;
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(report[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    close(report[0]);
    return result;
  }

  const int64_t deadline = MonotonicMillis() + int64_t{options.timeout_seconds} * 1000;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_count = 2;
  while (open_count > 0) {
    int64_t left = deadline - MonotonicMillis();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  char failed = 0;
  result.started = read(report[0], &failed, 1) == 0;
  close(report[0]);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

bool NobodyCanRunIn(const std::string& binary, const std::string& directory) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookUpNobody(&uid, &gid)) return false;
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
              getuid() != 0 && access(binary.c_str(), X_OK) == 0 &&
              access(directory.c_str(), W_OK | X_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

std::string ReferenceTreeRoot(std::string_view contents) {
  std::vector<std::string> level;
  size_t offset = 0;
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

std::string ReferenceRootText(std::string_view root) {
  constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : root) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  return text;
}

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

TempTree::TempTree() {
  char pattern[] = "/tmp/payload_run_test_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  char* resolved = realpath(pattern, nullptr);
  if (resolved == nullptr) return;
  path_ = resolved;
  free(resolved);
}

TempTree::~TempTree() {
  if (!path_.empty()) RemoveAt(AT_FDCWD, path_.c_str());
}

std::string TempTree::Abs(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

bool TempTree::WriteFile(std::string_view relative, std::string_view contents) const {
  std::string path = Abs(relative);
  if (!MakeParents(path)) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t count = write(fd, contents.data() + done, contents.size() - done);
    if (count <= 0) break;
    done += static_cast<size_t>(count);
  }
  return close(fd) == 0 && done == contents.size();
}

bool TempTree::MakeDir(std::string_view relative) const {
  std::string path = Abs(relative);
  return MakeParents(path) && (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST);
}

bool TempTree::MakeLink(std::string_view relative, std::string_view target) const {
  std::string path = Abs(relative);
  return MakeParents(path) && symlink(std::string(target).c_str(), path.c_str()) == 0;
}

bool TempTree::HandToNobody(const std::vector<std::string>& owned,
                            const std::vector<std::string>& locked) const {
  uid_t uid;
  gid_t gid;
  if (!LookUpNobody(&uid, &gid)) return false;
  for (const std::string& name : owned) {
    if (chown(Abs(name).c_str(), uid, gid) != 0) return false;
  }
  for (const std::string& name : locked) {
    if (chmod(Abs(name).c_str(), 0) != 0) return false;
  }
  return true;
}

bool TempTree::MakeFifo(std::string_view relative) const {
  std::string path = Abs(relative);
  return MakeParents(path) && mkfifo(path.c_str(), 0644) == 0;
}

bool TempTree::ReadFile(std::string_view relative, std::string* contents) const {
  contents->clear();
  int fd = open(Abs(relative).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) {
    contents->append(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return count == 0;
}

std::vector<std::string> TempTree::ListNames() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace run_harness
