// FsPath: a file-system path held as owned bytes, "/" the only separator,
// ordered byte-wise. Pure value operations; nothing here touches the disk.
//
// The text never holds a NUL byte: every construction from raw bytes keeps
// only the bytes before the first NUL. Nothing is normalised: "a/" differs
// from "a" and "./a" from "a". The empty path is valid and differs from ".";
// functions elsewhere return it to mean "no path". The exact text "//" is a
// root of its own, kept apart from "/" (three or more separators and nothing
// else mean "/").
#ifndef FILES_PATH_H_
#define FILES_PATH_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace files {

inline constexpr char kPathSeparator = '/';
inline constexpr char kCurrentDirText[] = ".";
inline constexpr char kParentDirText[] = "..";

class FsPath {
 public:
  // The empty path.
  FsPath() = default;
  // Each of these keeps the bytes before the first NUL. A null `text`
  // gives the empty path.
  explicit FsPath(std::string_view text);
  explicit FsPath(const char* text);
  FsPath(const char* data, size_t length);

  FsPath(const FsPath&) = default;
  FsPath& operator=(const FsPath&) = default;
  // A path that has been moved from is empty.
  FsPath(FsPath&& other) noexcept;
  FsPath& operator=(FsPath&& other) noexcept;

  const std::string& text() const { return text_; }
  bool is_empty() const { return text_.empty(); }

  // Byte-wise equality; ordering over the bytes as unsigned values, a proper
  // prefix first: "a" < "a-b" < "a/b" < "a0" < "ab".
  bool operator==(const FsPath& other) const { return text_ == other.text_; }
  bool operator!=(const FsPath& other) const { return text_ != other.text_; }
  bool operator<(const FsPath& other) const;

  // True when the text is non-empty and begins with the separator.
  bool IsRooted() const;

  // The directory part: "a/b/" gives "a", "a" gives ".", "/a" gives "/",
  // "//a" gives "//". ".", "/" and "//" are their own parents, so repeated
  // calls always reach one of those three.
  FsPath ParentDir() const;

  // The last component after trimming trailing separators: "a/b/" gives "b".
  // "/" and "//" are their own leaf names; the empty path gives empty.
  FsPath LeafName() const;

  // A copy without trailing separators: "a//" gives "a", "///" gives "/",
  // while "/" and "//" stay. The first byte is never removed.
  FsPath WithoutTrailingSeparators() const;

  // This path with `component` appended after one separator. The component
  // is cut at its first NUL and not inspected further (a rooted component is
  // appended like any other). Joining to the exact text "." gives the
  // component alone; an empty component gives this path trimmed.
  FsPath Join(std::string_view component) const;
  FsPath Join(const FsPath& component) const;

  // Replaces *out (when non-null) with the components from the root to the
  // leaf. A rooted path's first component is its root text ("/" or "//");
  // a leading "./" is dropped while an inner "." stays; ".." is kept as it
  // is; repeated separators give no empty components.
  void SplitComponents(std::vector<std::string>* out) const;

  // True when `child` lies strictly below this path, compared component by
  // component. Then each of the child's remaining components is joined to
  // *out (when non-null) in turn; *out is appended to, not replaced. On
  // false *out is left untouched. "." has no components and so is below
  // nothing; a rooted path and a relative one never relate.
  bool AppendRelativeTail(const FsPath& child, FsPath* out) const;

  // True when some component is made only of dots and white space (space,
  // tab, CR, LF) and contains "..": "..", "...", " .. ". Texts without ".."
  // are answered without splitting.
  bool HasParentReference() const;

  // The text when every byte is below 0x80, otherwise empty.
  std::string AsciiTextOrEmpty() const;

  // The text as UTF-8, which is the native encoding: unchanged.
  std::string Utf8Text() const;

  // A copy with the separator written as `separator`. "/" is the only
  // separator, so the text comes back unchanged for every argument.
  FsPath WithSeparatorsAs(char separator) const;

 private:
  std::string text_;
};

}  // namespace files

#endif  // FILES_PATH_H_
