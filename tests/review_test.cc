// End-to-end tests of the built tool on hostile trees and manifests, each
// for a fault once found there.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_harness.h"

namespace {

using run_harness::RunOptions;
using run_harness::RunResult;
using run_harness::TempTree;

// The names of the entries of `directory` opened while `run` ran, as
// inotify saw them; false when the watch could not be set.
template <typename Run>
bool NamesOpenedDuring(const std::string& directory, std::set<std::string>* opened, Run run) {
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

std::vector<std::string> Errors(const RunResult& result) {
  std::vector<std::string> errors;
  for (const run_harness::LogEntry& entry : run_harness::ParseLogLines(result.standard_error)) {
    if (entry.severity != "unparsed") errors.push_back(entry.severity + ": " + entry.message);
  }
  return errors;
}

// Opening a device node can act on the device (a watchdog arms, a tape
// rewinds), so a manifest that is a pipe or a device, itself or behind a
// link, is refused without being opened. inotify is the witness.
TEST(ReviewCheckTest, ManifestThatIsNoRegularFileIsRefusedUnopened) {
  struct Case {
    const char* name;
    const char* node;  // the special entry
    bool device;       // a character device (else a pipe)
    bool linked;       // payload.json is a link to it (else it is the entry)
  };
  constexpr Case kCases[] = {
      {"a pipe", "payload.json", false, false},
      {"a link to a pipe", "pipe", false, true},
      {"a device", "payload.json", true, false},
      {"a link to a device", "null", true, true},
  };
  bool every_device_made = true;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    ASSERT_FALSE(tree.path().empty()) << "no temporary directory";
    ASSERT_TRUE(tree.WriteFile("a.txt", "abc"));
    if (c.device) {
      // A copy of /dev/null: opening it does nothing, but it is a device.
      if (mknod(tree.Abs(c.node).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        every_device_made = false;
        continue;
      }
    } else {
      ASSERT_TRUE(tree.MakeFifo(c.node));
    }
    if (c.linked) {
      ASSERT_TRUE(tree.MakeLink("payload.json", c.node));
    }
    RunOptions options;
    options.arguments = {"--check"};
    RunResult result;
    std::set<std::string> opened;
    ASSERT_TRUE(NamesOpenedDuring(tree.path(), &opened, [&] {
      result = run_harness::RunTool(PAYLOAD_BINARY, tree.path(), options);
    }));
    ASSERT_TRUE(result.exited) << "timed out: " << result.timed_out << ", signal " << result.signal;
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(Errors(result), std::vector<std::string>{
                                  "ERROR: Cannot check: could not read the manifest payload.json"});
    EXPECT_EQ(opened.count(c.node), 0u) << c.node << " was opened";
  }
  if (!every_device_made) GTEST_SKIP() << "no device node could be made; pipes checked";
}

}  // namespace
