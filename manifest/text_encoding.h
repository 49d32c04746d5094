// Text helpers behind the manifest's root-hash text: standard base64 and a
// character-set replacement. Pure functions on byte strings; no encoding of
// the input is assumed or checked.
#ifndef MANIFEST_TEXT_ENCODING_H_
#define MANIFEST_TEXT_ENCODING_H_

#include <string>
#include <string_view>

namespace payload {

// Replaces the whole of *output with the standard base64 text of `input`
// (alphabet A-Z a-z 0-9 + /, "=" padding): 4 * ceil(n / 3) characters.
void EncodeBase64(std::string_view input, std::string* output);

// Makes *output a copy of `input` in which every byte that occurs in
// `characters` is replaced by `replacement` (an empty replacement removes
// it). Inserted text is never scanned again. `input` and *output may be the
// same string; a one-byte replacement is then done in place, without
// reallocating. Returns whether anything was replaced.
bool ReplaceAll(const std::string& input, std::string_view characters, std::string_view replacement,
                std::string* output);

}  // namespace payload

#endif  // MANIFEST_TEXT_ENCODING_H_
