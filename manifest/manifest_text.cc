#include "manifest/manifest_text.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>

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
  TreeRoot root;
  if (ending.substr(0, kRootKey.size()) != kRootKey ||
      !DecodeRootText(ending.substr(kRootKey.size(), kRootTextLength), &root) ||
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

ManifestText::ManifestText() {
  const std::string document = EmptyDocument();
  const size_t at = document.find(kEmptyFiles);
  ENSURE(at != std::string::npos);
  const size_t list = at + kEmptyFiles.size() - 1;  // Where "]" is.
  Append(std::string_view(document).substr(0, list));
  tail_ = document.substr(list);
}

ManifestText::~ManifestText() { free(data_); }

void ManifestText::Append(std::string_view bytes) {
  if (size_ + bytes.size() > capacity_) {
    size_t capacity = capacity_ < 4096 ? 4096 : capacity_ + capacity_ / 2;
    if (capacity < size_ + bytes.size()) capacity = size_ + bytes.size();
    char* grown;
    // Out of memory is handled as for any allocation: by the handler
    // operator new would call, which may free memory or end the process.
    while ((grown = static_cast<char*>(realloc(data_, capacity))) == nullptr) {
      const std::new_handler handler = std::get_new_handler();
      ENSURE(handler != nullptr) << "out of memory";
      handler();
    }
    data_ = grown;
    capacity_ = capacity;
  }
  memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  if (draft_.is_open() && size_ - draft_.bytes() >= kWriteAheadBytes) {
    draft_.Append(data_ + draft_.bytes(), size_ - draft_.bytes());
  }
}

void ManifestText::WriteAheadTo(const files::FsPath& path) { draft_.Open(path); }

void ManifestText::AddRecord(std::string_view record) {
  ENSURE(!finished_);
  if (records_++ > 0) Append(",");
  Append(record);
}

std::string_view ManifestText::Finish() {
  if (!finished_) {
    Append(tail_);
    finished_ = true;
  }
  return std::string_view(data_, size_);
}

bool WriteManifest(ManifestText* text, const files::FsPath& output_path) {
  const std::string_view whole = text->Finish();
  return WriteManifestText(whole, output_path, text->draft());
}

bool WriteManifestToStandardOutput(ManifestText* text) {
  return WriteManifestTextTo(STDOUT_FILENO, kStandardOutputName, text->Finish());
}

}  // namespace payload
