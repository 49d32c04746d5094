// JSON text of a value tree, in the compact form: no whitespace between
// tokens, object members in the dictionary's key order, strings through
// EscapeJsonText (so the text is always well-formed UTF-8), integers in
// decimal, doubles in their shortest round-trip digits. The tree is only
// read. There are no options.
#ifndef BASE_JSON_JSON_EMITTER_H_
#define BASE_JSON_JSON_EMITTER_H_

#include <string>

namespace base {

class Value;

// Replaces `*out` with the JSON text of `root`, with no line feed after it.
// Returns true when every node could be written. A blob has no JSON form
// and writes nothing, and a non-finite double is written as null; either
// makes the result false and leaves a text the caller should discard.
// Emission still goes on past them.
bool EmitJson(const Value& root, std::string* out);

// Appends to a caller's string; never clears it. Lives for one emission.
class JsonEmitter {
 public:
  explicit JsonEmitter(std::string* out) : out_(out) {}
  JsonEmitter(const JsonEmitter&) = delete;
  JsonEmitter& operator=(const JsonEmitter&) = delete;

  // Appends `node` and its whole subtree; false as EmitJson says.
  bool EmitNode(const Value& node);

 private:
  bool EmitDouble(double value);

  std::string* out_;  // not owned
};

}  // namespace base

#endif  // BASE_JSON_JSON_EMITTER_H_
