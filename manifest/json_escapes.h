// The escapes of a JSON string as the manifest's readers decode them, in
// one place for each of them: the scan of the compact form, the second
// pass's reader and a record's text read back. Internal to manifest/.
#ifndef MANIFEST_JSON_ESCAPES_H_
#define MANIFEST_JSON_ESCAPES_H_

namespace payload {
namespace json_escapes {

// The byte the escape "\X" stands for, X being `kind`; 0 for "\u", which
// four hexadecimal digits follow, and for anything JSON does not have.
constexpr char SimpleEscape(char kind) {
  switch (kind) {
    case '"':
    case '\\':
    case '/':
      return kind;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The value of a hexadecimal digit; -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace json_escapes
}  // namespace payload

#endif  // MANIFEST_JSON_ESCAPES_H_
