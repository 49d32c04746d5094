// A LogLine writes its prefix into its own text stream when it is made; the
// statement appends the message; the destructor finishes the text and sends
// it. The order of the emit steps matters: the stack dump is part of the
// finished text, so both sinks get the same bytes; the system log is served
// before standard error; only after both does a FATAL line end the process.

#include "logging/log_line.h"

#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "logging/debugger.h"
#include "logging/fatal_ending.h"
#include "logging/stack_dump.h"
#include "logging/stderr_hook.h"
#include "logging/system_log.h"

namespace logging {
namespace {

PrefixTime ReadClock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  return PrefixTime{local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min,     local.tm_sec,  static_cast<int32_t>(now.tv_usec)};
}

}  // namespace

const char* SourceBaseName(const char* file) {
  if (file == nullptr) return "";
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

void WritePrefix(std::ostream& out, const char* file, int32_t line, LogSeverity severity,
                 const PrefixTime& time) {
  // Formatted apart from the stream, so that no fill or width setting is left
  // behind on it for the message.
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d%02d/%02d%02d%02d.%06d:", time.month, time.day, time.hour,
           time.minute, time.second, time.microsecond);
  out << '[' << stamp << kSeverityNames[severity] << ':' << SourceBaseName(file) << '(' << line
      << ")] ";
}

LogLine::LogLine(const char* file, int32_t line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  WritePrefix(text_, file_, line_, severity_, ReadClock());
}

LogLine::LogLine(const char* file, int32_t line, const char* condition_text)
    : LogLine(file, line, FATAL) {
  text_ << "Check failed: " << condition_text << ". ";
}

LogLine::LogLine(const char* file, int32_t line, std::string* owned_text)
    : LogLine(file, line, FATAL) {
  std::unique_ptr<std::string> text(owned_text);
  text_ << "Check failed: " << *text;
}

LogLine::~LogLine() { Emit(); }

void LogLine::Emit() {
  if (severity_ == FATAL && !IsDebuggerAttached()) {
    text_ << '\n';
    StackSnapshot().WriteTo(text_);
  }
  text_ << '\n';
  const std::string finished = text_.str();

  if (ShouldSendToSystemLog()) SendToSystemLog(severity_, finished);

  RunStderrWriteHook();
  fwrite(finished.data(), 1, finished.size(), stderr);
  fflush(stderr);

  if (severity_ == FATAL) EndFatally(finished);
}

}  // namespace logging
