#include "cli/thread_count.h"

#include <charconv>
#include <cstdint>

#include "cli/options.h"

namespace payload {
namespace {

// A decimal number that is all of `text`.
bool WholeNumber(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  const auto [stop, failure] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return failure == std::errc() && stop == text.data() + text.size();
}

// The processors the quota `cpu_max` allows, rounded up; false when it
// sets no limit or is not of the form "QUOTA PERIOD".
bool QuotaProcessors(std::string_view cpu_max, uint64_t* processors) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view quota_text = cpu_max.substr(0, space);
  uint64_t quota;
  uint64_t period;
  if (!WholeNumber(cpu_max.substr(space + 1), &period) || period == 0) return false;
  if (quota_text == "max" || !WholeNumber(quota_text, &quota)) return false;
  *processors = quota / period + (quota % period != 0 ? 1 : 0);
  return true;
}

}  // namespace

unsigned ThreadsWithin(unsigned allowed_processors, std::string_view cpu_max) {
  uint64_t threads = allowed_processors;
  uint64_t quota;
  if (QuotaProcessors(cpu_max, &quota) && quota < threads) threads = quota;
  if (threads < 1) return 1;
  return threads > kMaxJobs ? kMaxJobs : static_cast<unsigned>(threads);
}

}  // namespace payload
