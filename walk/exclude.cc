// Matching is fnmatch's, with the calling thread switched to the C locale
// for the call: fnmatch asks the thread's locale how long a character is,
// and in the C locale every byte is one. The decisions then never depend
// on the locale the process runs in, and a name that is not valid in it
// is matched like any other. uselocale changes the calling thread only,
// so threads may match at once.
#include "walk/exclude.h"

#include <fnmatch.h>
#include <locale.h>

namespace walk {
namespace {

locale_t ByteLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

// The C locale on the calling thread while it lives.
class ByteMatching {
 public:
  ByteMatching()
      : previous_(ByteLocale() != static_cast<locale_t>(0) ? uselocale(ByteLocale())
                                                           : static_cast<locale_t>(0)) {}
  ~ByteMatching() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  ByteMatching(const ByteMatching&) = delete;
  ByteMatching& operator=(const ByteMatching&) = delete;

 private:
  const locale_t previous_;
};

bool AnyMatches(const std::vector<std::string>& patterns, const std::string& text, int flags) {
  for (const std::string& pattern : patterns) {
    if (fnmatch(pattern.c_str(), text.c_str(), flags) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ExcludeRules::Patterns() const {
  std::vector<std::string> patterns = names_;
  // A leading "/" keeps a path pattern one, whatever it was written as.
  for (const std::string& path : paths_) patterns.push_back("/" + path);
  return patterns;
}

bool ExcludeRules::Add(std::string_view pattern, std::string* error) {
  if (pattern.find('\0') != std::string_view::npos) {
    *error = "an exclude pattern holds a NUL byte";
    return false;
  }
  if (pattern.empty()) {
    *error = "an exclude pattern is empty";
    return false;
  }
  if (pattern.back() == '/') {
    *error = "an exclude pattern ends in /";
    return false;
  }
  if (pattern.find('/') == std::string_view::npos) {
    names_.emplace_back(pattern);
    return true;
  }
  if (pattern.substr(0, 2) == "./") {
    pattern.remove_prefix(2);
  } else if (pattern.front() == '/') {
    pattern.remove_prefix(1);
  }
  paths_.emplace_back(pattern);
  return true;
}

bool ExcludeRules::MatchesName(const std::string& name) const {
  return AnyMatches(names_, name, 0);
}

bool ExcludeRules::MatchesPath(const std::string& path) const {
  return AnyMatches(paths_, path, FNM_PATHNAME);
}

bool ExcludeRules::ExcludesEntry(std::string_view dir_path, std::string_view name) const {
  if (is_empty()) return false;
  const ByteMatching bytes;
  if (MatchesName(std::string(name))) return true;
  if (paths_.empty()) return false;
  std::string path;
  path.reserve(dir_path.size() + 1 + name.size());
  path.append(dir_path);
  if (!path.empty()) path += '/';
  path.append(name);
  return MatchesPath(path);
}

bool ExcludeRules::ExcludesPathOrAbove(std::string_view path) const {
  if (is_empty() || path.find('\0') != std::string_view::npos) return false;
  const ByteMatching bytes;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (MatchesName(std::string(path.substr(start, end - start)))) return true;
    if (!paths_.empty() && MatchesPath(std::string(path.substr(0, end)))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool AddExcludeLines(std::string_view text, ExcludeRules* rules, std::string* error) {
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!rules->Add(line, error)) {
      *error = "line " + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace walk
