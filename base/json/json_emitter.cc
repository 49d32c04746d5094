// One recursive pass over the tree, appending each token straight to the
// caller's string; the only temporaries are the text of one number.
#include "base/json/json_emitter.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/json/number_text.h"
#include "base/json/string_escape.h"
#include "base/values.h"

namespace base {

bool EmitJson(const Value& root, std::string* out) {
  out->clear();
  out->reserve(1024);
  JsonEmitter emitter(out);
  return emitter.EmitNode(root);
}

bool JsonEmitter::EmitNode(const Value& node) {
  switch (node.kind()) {
    case ValueKind::kNull:
      out_->append("null");
      return true;
    case ValueKind::kBoolean: {
      bool flag = false;
      node.ReadBool(&flag);
      out_->append(flag ? "true" : "false");
      return true;
    }
    case ValueKind::kInteger: {
      int32_t number = 0;
      node.ReadInt(&number);
      out_->append(FormatInt(number));
      return true;
    }
    case ValueKind::kDouble: {
      double number = 0;
      node.ReadDouble(&number);
      return EmitDouble(number);
    }
    case ValueKind::kString: {
      std::string_view bytes;
      node.ReadTextView(&bytes);
      // Replaced bytes are not a failure: the text stays valid JSON.
      EscapeJsonText(bytes, kQuoteText, out_);
      return true;
    }
    case ValueKind::kBlob:
      return false;
    case ValueKind::kDictionary: {
      const ValueDict* dict = nullptr;
      node.ReadDict(&dict);
      bool all_written = true;
      out_->push_back('{');
      bool first = true;
      for (const DictEntry& entry : *dict) {
        if (!first) out_->push_back(',');
        first = false;
        EscapeJsonText(entry.key, kQuoteText, out_);
        out_->push_back(':');
        all_written &= EmitNode(*entry.child);
      }
      out_->push_back('}');
      return all_written;
    }
    case ValueKind::kList: {
      const ValueList* list = nullptr;
      node.ReadList(&list);
      bool all_written = true;
      out_->push_back('[');
      bool first = true;
      for (const Value& element : *list) {
        if (!first) out_->push_back(',');
        first = false;
        all_written &= EmitNode(element);
      }
      out_->push_back(']');
      return all_written;
    }
  }
  return false;  // no other kind exists
}

// FormatDouble's text made a JSON number: a fraction or exponent is always
// shown (".0" when there is none) and a bare leading "." gets its "0".
// Infinity and NaN have no JSON number; they become null and a failure, so
// that non-JSON text is never reported as success.
bool JsonEmitter::EmitDouble(double value) {
  if (!std::isfinite(value)) {
    out_->append("null");
    return false;
  }
  std::string text = FormatDouble(value);
  if (text.find_first_of(".eE") == std::string::npos) text.append(".0");
  if (text[0] == '.') {
    text.insert(0, 1, '0');
  } else if (text.size() >= 2 && text[0] == '-' && text[1] == '.') {
    text.insert(1, 1, '0');
  }
  out_->append(text);
  return true;
}

}  // namespace base
