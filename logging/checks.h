// Checks of our own invariants. A failed check writes a FATAL line
// "Check failed: ..." with a stack dump and ends the process; checks are
// always on and have no settings. They are for broken invariants only, never
// for bad input or a bad environment.
//
//   ENSURE(is_dict());
//   ENSURE_LE(str.length(), kMaxLength);
//
// ENSURE_EQ .. ENSURE_GE evaluate each operand exactly once and, on failure
// only, write both values as a text stream writes their type. Each check is a
// single statement, safe as the body of an unbraced if/else and in a switch;
// more text may be appended: ENSURE(ok) << "while reading " << name;
#ifndef LOGGING_CHECKS_H_
#define LOGGING_CHECKS_H_

#include <sstream>
#include <string>

#include "logging/log_line.h"

namespace logging {

// "<expression_text> (<a> vs. <b>)", newly allocated; the caller owns it.
template <typename A, typename B>
std::string* MakeCheckOpText(const A& a, const B& b, const char* expression_text) {
  std::ostringstream out;
  out << expression_text << " (" << a << " vs. " << b << ")";
  return new std::string(out.str());
}

// Each returns null when the comparison holds, else the failure text.
#define LOGGING_DEFINE_CHECK_OP_(name, op)                                              \
  template <typename A, typename B>                                                     \
  std::string* Check##name##Impl(const A& a, const B& b, const char* expression_text) { \
    if (a op b) return nullptr;                                                         \
    return MakeCheckOpText(a, b, expression_text);                                      \
  }
LOGGING_DEFINE_CHECK_OP_(EQ, ==)
LOGGING_DEFINE_CHECK_OP_(NE, !=)
LOGGING_DEFINE_CHECK_OP_(LT, <)
LOGGING_DEFINE_CHECK_OP_(LE, <=)
LOGGING_DEFINE_CHECK_OP_(GT, >)
LOGGING_DEFINE_CHECK_OP_(GE, >=)
#undef LOGGING_DEFINE_CHECK_OP_

}  // namespace logging

// The loop body runs at most once: the FATAL line's end never returns. A
// `while` rather than an `if` leaves no `else` for a dangling one to bind to.
#define ENSURE(condition) \
  while (!(condition)) ::logging::LogLine(__FILE__, __LINE__, #condition).stream()

#define LOGGING_CHECK_OP_(name, op, a, b)                               \
  while (std::string* logging_check_text_ =                             \
             ::logging::Check##name##Impl((a), (b), #a " " #op " " #b)) \
  ::logging::LogLine(__FILE__, __LINE__, logging_check_text_).stream()

#define ENSURE_EQ(a, b) LOGGING_CHECK_OP_(EQ, ==, a, b)
#define ENSURE_NE(a, b) LOGGING_CHECK_OP_(NE, !=, a, b)
#define ENSURE_LT(a, b) LOGGING_CHECK_OP_(LT, <, a, b)
#define ENSURE_LE(a, b) LOGGING_CHECK_OP_(LE, <=, a, b)
#define ENSURE_GT(a, b) LOGGING_CHECK_OP_(GT, >, a, b)
#define ENSURE_GE(a, b) LOGGING_CHECK_OP_(GE, >=, a, b)

#endif  // LOGGING_CHECKS_H_
