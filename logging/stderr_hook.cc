#include "logging/stderr_hook.h"

namespace logging {
namespace {

// Constant-initialised: no start-up code runs for it.
using Hook = void (*)();
constinit Hook stderr_write_hook = nullptr;

}  // namespace

void SetStderrWriteHook(void (*before_write)()) { stderr_write_hook = before_write; }

void RunStderrWriteHook() {
  if (stderr_write_hook != nullptr) stderr_write_hook();
}

}  // namespace logging
