#include "manifest/manifest_text.h"

#include <ctype.h>

#include <cstdint>
#include <memory>

#include "base/json/json_emitter.h"
#include "base/json/string_escape.h"
#include "base/values.h"
#include "hashing/tree_hash.h"
#include "logging/checks.h"
#include "manifest/json_escapes.h"
#include "manifest/manifest.h"
#include "manifest/root_text.h"

namespace payload {
namespace {

constexpr std::string_view kEmptyFiles = "\"files\":[]";
// How much text waits before it is written ahead to the draft.
constexpr size_t kWriteAheadBytes = size_t{1} << 20;

// The text the writer gives for the document with an empty files list.
std::string EmptyDocument() {
  std::string text;
  ENSURE(base::EmitJson(*ManifestDocument(std::make_unique<base::ValueList>()), &text));
  return text;
}

// The document with an empty files list cut where the records go: *head
// up to the list's "]", *tail from it on.
void SplitDocument(std::string* head, std::string* tail) {
  const std::string document = EmptyDocument();
  const size_t at = document.find(kEmptyFiles);
  ENSURE(at != std::string::npos);
  const size_t list = at + kEmptyFiles.size() - 1;  // Where "]" is.
  *head = document.substr(0, list);
  *tail = document.substr(list);
}

// The parts of a record's text around its path and root.
constexpr std::string_view kRecordHead = "{\"path\":\"";
constexpr std::string_view kRootKey = "\",\"root_hash\":\"";
constexpr std::string_view kRecordEnd = "\"}";

// The path's string between its quotes, of a text of a record's shape.
std::string_view HeldPath(std::string_view text) {
  const size_t tail = kRootKey.size() + kRootTextLength + kRecordEnd.size();
  return text.substr(kRecordHead.size(), text.size() - kRecordHead.size() - tail);
}

// The value of four hexadecimal digits, which the caller has checked.
uint32_t Hex4(std::string_view digits) {
  uint32_t value = 0;
  for (const char c : digits) value = value << 4 | static_cast<uint32_t>(json_escapes::HexValue(c));
  return value;
}

}  // namespace

bool AppendRecordText(std::string_view path, std::string_view root, std::string* out) {
  // Keys in byte order, as the writer puts a dictionary's.
  out->append("{\"path\":");
  const bool text = base::EscapeJsonText(path, base::kQuoteText, out);
  out->append(",\"root_hash\":\"");
  out->append(EncodeRootText(root));
  out->append("\"}");
  return text;
}

bool IsRecordText(std::string_view text) {
  const size_t tail = kRootKey.size() + kRootTextLength + kRecordEnd.size();
  if (text.size() < kRecordHead.size() + tail ||
      text.substr(0, kRecordHead.size()) != kRecordHead) {
    return false;
  }
  const std::string_view ending = text.substr(text.size() - tail);
  if (ending.substr(0, kRootKey.size()) != kRootKey ||
      !IsRootText(ending.substr(kRootKey.size(), kRootTextLength)) ||
      ending.substr(kRootKey.size() + kRootTextLength) != kRecordEnd) {
    return false;
  }
  // The path's string between its quotes: no quote or control byte but
  // escaped, and only the escapes JSON has.
  const std::string_view path = HeldPath(text);
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    if (++i == path.size()) return false;
    if (path[i] == 'u') {
      if (path.size() - i < 5) return false;
      for (size_t h = 1; h <= 4; ++h) {
        if (!isxdigit(static_cast<unsigned char>(path[i + h]))) return false;
      }
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(path[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ReadRecordText(std::string_view text, std::string* path, TreeRoot* root) {
  if (!IsRecordText(text)) return false;
  const size_t root_at = text.size() - kRecordEnd.size() - kRootTextLength;
  if (!DecodeRootText(text.substr(root_at, kRootTextLength), root)) return false;
  // Every escape is whole: IsRecordText saw to it.
  const std::string_view held = HeldPath(text);
  path->clear();
  for (size_t i = 0; i < held.size();) {
    const size_t escape = held.find('\\', i);
    path->append(held.substr(i, escape - i));
    if (escape == std::string_view::npos) break;
    const char kind = held[escape + 1];
    i = escape + 2;
    // Every escape but a code point's stands for one byte.
    if (const char simple = json_escapes::SimpleEscape(kind)) {
      *path += simple;
      continue;
    }
    uint32_t code_point = Hex4(held.substr(i, 4));
    i += 4;
    if (code_point >= 0xD800 && code_point <= 0xDBFF && held.substr(i, 2) == "\\u") {
      const uint32_t low = Hex4(held.substr(i + 2, 4));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    base::AppendUtf8(code_point, path);
  }
  return true;
}

std::string_view PlainRecordPath(std::string_view text) {
  const std::string_view held = HeldPath(text);
  // One pass without a branch a byte, which the compiler vectorizes.
  unsigned not_plain = 0;
  for (const char c : held) {
    const unsigned char byte = static_cast<unsigned char>(c);
    not_plain |= (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') ? 1u : 0u;
  }
  return not_plain == 0 ? held : std::string_view();
}

ManifestDraft::ManifestDraft(const files::FsPath& output_path) : output_path_(output_path) {
  draft_.Open(output_path, files::FileDraft::Fallback::kNamedTemporary);
  Start();
}

ManifestDraft::ManifestDraft(int fd, std::string_view name) : fd_(fd), name_(name) {
  draft_.OpenSpill();
  Start();
}

ManifestDraft::~ManifestDraft() = default;  // The draft, unfinished, vanishes.

void ManifestDraft::Start() {
  std::string head;
  SplitDocument(&head, &tail_);
  buffer_.reserve(kWriteAheadBytes + kWriteAheadBytes / 8);
  Append(head);
}

void ManifestDraft::Append(std::string_view bytes) {
  buffer_.append(bytes);
  size_ += bytes.size();
  if (buffer_.size() >= kWriteAheadBytes) Flush();
}

void ManifestDraft::Flush() {
  // A draft that failed takes nothing more; the text is still counted.
  draft_.Append(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void ManifestDraft::AddRecord(std::string_view record) {
  ENSURE(!finished_);
  if (records_++ > 0) Append(",");
  Append(record);
}

bool ManifestDraft::Finish() {
  ENSURE(!finished_);
  Append(tail_);
  Flush();
  finished_ = true;
  if (fd_ < 0) {
    // A text past what a whole-file write takes has dropped the draft.
    return ReportManifestWrite(output_path_, files::CompleteDraft(output_path_, &draft_), size_);
  }
  const int32_t written = files::CopyDraftTo(&draft_, fd_);
  return ReportManifestWriteTo(name_, written, size_, errno);
}

}  // namespace payload
