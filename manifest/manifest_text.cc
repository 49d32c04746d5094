#include "manifest/manifest_text.h"

#include <ctype.h>

#include <cstdint>
#include <memory>

#include "base/json/json_emitter.h"
#include "base/json/string_escape.h"
#include "base/values.h"
#include "hashing/tree_hash.h"
#include "logging/checks.h"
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
  constexpr std::string_view kHead = "{\"path\":\"";
  constexpr std::string_view kRootKey = "\",\"root_hash\":\"";
  constexpr std::string_view kEnd = "\"}";
  const size_t tail = kRootKey.size() + kRootTextLength + kEnd.size();
  if (text.size() < kHead.size() + tail || text.substr(0, kHead.size()) != kHead) return false;
  const std::string_view ending = text.substr(text.size() - tail);
  if (ending.substr(0, kRootKey.size()) != kRootKey ||
      !IsRootText(ending.substr(kRootKey.size(), kRootTextLength)) ||
      ending.substr(kRootKey.size() + kRootTextLength) != kEnd) {
    return false;
  }
  // The path's string between its quotes: no quote or control byte but
  // escaped, and only the escapes JSON has.
  const std::string_view path = text.substr(kHead.size(), text.size() - kHead.size() - tail);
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
