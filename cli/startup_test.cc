#include "cli/startup.h"

#include <string>
#include <vector>

#include "cli/thread_count.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

Options Parsed(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "payload");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Options options;
  std::string error;
  EXPECT_TRUE(ParseOptions(static_cast<int>(arguments.size()), argv.data(), &options, &error))
      << error;
  return options;
}

struct ThreadsCase {
  std::vector<std::string> arguments;
  unsigned default_jobs;
  // 0: as many as ThreadsForThisProcess gives.
  unsigned count;
  bool by_default;
};

TEST(ThreadsForTest, WithoutJobsTheToolsDefault) {
  const unsigned here = ThreadsForThisProcess();
  const ThreadsCase cases[] = {
      // payload: one per processor unless -j says otherwise.
      {{}, 0, 0, true},
      {{"--check"}, 0, 0, true},
      {{"-j", "0"}, 0, 0, true},
      {{"-j", "1"}, 0, 1, false},
      {{"--jobs=7"}, 0, 7, false},
      // payload-mpi: one in each rank unless -j says otherwise.
      {{}, 1, 1, true},
      {{"-j", "0"}, 1, 0, true},
      {{"-j", "3"}, 1, 3, false},
  };
  for (const ThreadsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.arguments.empty() ? "" : c.arguments.back())
                                    << " default " << c.default_jobs);
    const Threads threads = ThreadsFor(Parsed(c.arguments), c.default_jobs);
    EXPECT_EQ(threads.count, c.count == 0 ? here : c.count);
    EXPECT_EQ(threads.by_default, c.by_default);
  }
}

// What a job's hashing is told: its threads, and whether missing ones are
// worth a warning.
TEST(HashOptionsForTest, WarnOnlyForThreadsAskedFor) {
  for (const bool by_default : {false, true}) {
    Job job;
    job.threads = Threads{.count = 5, .by_default = by_default};
    job.options.one_file_system = true;
    const HashTreeOptions options = HashOptionsFor(job, nullptr);
    EXPECT_EQ(options.jobs, 5u);
    EXPECT_EQ(options.warn_when_fewer_start, !by_default);
    EXPECT_EQ(options.excludes, &job.excludes);
    EXPECT_TRUE(options.one_file_system);
  }
}

}  // namespace
}  // namespace payload
