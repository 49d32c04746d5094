// A line of the mount table is "id parent major:minor root point options
// [optional fields...] - type source super-options"; spaces, tabs, line
// feeds and backslashes within a field are written as \ooo in octal.
// Later lines are mounts made later, which cover earlier ones at the same
// point: the mount that holds the root is the last one whose point is the
// root or an ancestor of it.
#include "mpi/mounts_below.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace payload {
namespace mpi {
namespace {

std::string Unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// `point` relative to `root`: "." for the root itself, the rest below it
// without the leading "/", or empty when `point` is not at or below it.
std::string Below(const std::string& point, const std::string& root) {
  if (point == root) return ".";
  if (root == "/") return point.size() > 1 && point[0] == '/' ? point.substr(1) : std::string();
  if (point.size() > root.size() && point.compare(0, root.size(), root) == 0 &&
      point[root.size()] == '/')
    return point.substr(root.size() + 1);
  return std::string();
}

// Whether the mount at `point` holds `root`: `root` is `point` or below it.
bool Holds(const std::string& point, const std::string& root) {
  return !Below(root, point).empty();
}

struct Mount {
  std::string point;
  std::string type;
  std::string source;
};

bool Parse(const std::string& line, Mount* mount) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  if (fields.size() < 7) return false;
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 2 >= fields.size()) return false;
  mount->point = Unescaped(fields[4]);
  mount->type = Unescaped(fields[dash + 1]);
  mount->source = Unescaped(fields[dash + 2]);
  return true;
}

// One field of the text: escaped again, so that no name can make one
// mount read as two.
std::string Field(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c <= ' ' || c == '\\' || c >= 0x7f) {
      static const char kDigits[] = "01234567";
      out += '\\';
      out += kDigits[c >> 6];
      out += kDigits[(c >> 3) & 7];
      out += kDigits[c & 7];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string MountsBelow(const std::string& mountinfo, const std::string& root) {
  std::vector<std::string> lines;
  std::string holder;
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Mount mount;
    if (!Parse(line, &mount)) {
      lines.push_back("? " + Field(line));
      continue;
    }
    const std::string type_and_source = Field(mount.type) + " " + Field(mount.source);
    const std::string below = Below(mount.point, root);
    if (Holds(mount.point, root)) {
      holder = ". " + type_and_source;
    } else if (!below.empty()) {
      lines.push_back(Field(below) + " " + type_and_source);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text = holder + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace mpi
}  // namespace payload
