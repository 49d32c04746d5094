// The text a manifest holds for a tree-hash root: the 32 bytes in the URL-
// and file-name-safe base64 alphabet (A-Z a-z 0-9 - _) without padding,
// always 43 characters. The run encodes a root with EncodeRootText and a
// check decodes the manifest's text with DecodeRootText, so every root has
// exactly one text and every text taken back stands for exactly one root.
// Pure functions on bytes.
#ifndef MANIFEST_ROOT_TEXT_H_
#define MANIFEST_ROOT_TEXT_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "hashing/tree_hash.h"

namespace payload {

// The bytes of a tree-hash root.
using TreeRoot = std::array<char, kDigestLength>;

// Characters in the text of a root: 32 bytes of 8 bits in characters of 6.
inline constexpr size_t kRootTextLength = 43;

// The text of `root`, a 32-byte tree-hash root: standard base64 with its
// padding dropped and "+" and "/" written as "-" and "_". Bytes of any
// other count are encoded the same way, in a text DecodeRootText refuses.
std::string EncodeRootText(std::string_view root);

// Decodes the text of a root: kRootTextLength characters of the URL-safe
// alphabet, the last of them carrying no bits beyond the 256 of the root.
// Returns false for any other text (padding, the standard alphabet's "+"
// and "/", any other length or byte); *root is then unspecified.
bool DecodeRootText(std::string_view text, TreeRoot* root);

// Whether DecodeRootText would take `text`, without decoding it: what a
// record made elsewhere is checked by, once for every file.
bool IsRootText(std::string_view text);

}  // namespace payload

#endif  // MANIFEST_ROOT_TEXT_H_
