// The second pass reads a text that the first pass proved to be of the
// one shape a manifest has, so it follows that shape directly, by hand,
// without the JSON library: the members before "files" are skipped, each
// record's two strings decoded as the library decodes them. It still
// trusts nothing: a byte that does not fit ends the stream as changed,
// and so do records out of order or another count of them, so that a file
// rewritten between the passes cannot pass for the one judged.
#include <string>
#include <utility>

#include "manifest/compact_records.h"
#include "manifest/manifest_reader.h"
#include "base/json/string_escape.h"
#include "manifest/json_escapes.h"
#include "manifest/root_text.h"
#include "manifest/text_chunks.h"
#include "walk/dir_listing.h"

namespace payload {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

class ManifestRecordStream::Parser {
 public:
  explicit Parser(int fd) : text_(fd) {}

  enum class Step { kRecord, kEnd, kBroken };

  // Reads up to the first record of "files".
  bool Start() {
    if (!SkipSpaceAndExpect('{')) return false;
    for (;;) {
      std::string key;
      if (!SkipSpace() || !ReadString(&key) || !SkipSpaceAndExpect(':') || !SkipSpace()) {
        return false;
      }
      if (key == "files") return Expect('[');
      if (!SkipScalar() || !SkipSpaceAndExpect(',')) return false;
    }
  }

  Step NextRecord(ManifestRecord* record) {
    if (!SkipSpace()) return Step::kBroken;
    if (text_.Peek() == ']') return Step::kEnd;
    if (!first_ && (!Expect(',') || !SkipSpace())) return Step::kBroken;
    first_ = false;
    if (!Expect('{')) return Step::kBroken;
    bool path = false;
    bool root = false;
    for (int member = 0; member < 2; ++member) {
      std::string key;
      if ((member > 0 && !SkipSpaceAndExpect(',')) || !SkipSpace() || !ReadString(&key) ||
          !SkipSpaceAndExpect(':') || !SkipSpace()) {
        return Step::kBroken;
      }
      if (key == "path" && !path) {
        if (!ReadString(&record->path)) return Step::kBroken;
        record->offset = static_cast<size_t>(text_.consumed() - 1);
        path = true;
      } else if (key == "root_hash" && !root) {
        std::string hash;
        if (!ReadString(&hash) || !DecodeRootText(hash, &record->root)) return Step::kBroken;
        root = true;
      } else {
        return Step::kBroken;
      }
    }
    if (!SkipSpaceAndExpect('}')) return Step::kBroken;
    record->index = index_++;
    return Step::kRecord;
  }

 private:
  // Skips JSON's whitespace; false at the end of the text.
  bool SkipSpace() {
    while (!text_.AtEnd()) {
      const char c = text_.Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
      text_.Advance();
    }
    return false;
  }
  bool Expect(char c) {
    if (text_.AtEnd() || text_.Peek() != c) return false;
    text_.Advance();
    return true;
  }
  bool SkipSpaceAndExpect(char c) { return SkipSpace() && Expect(c); }

  // The value of a member other than "files": a string or a number.
  bool SkipScalar() {
    if (text_.AtEnd()) return false;
    if (text_.Peek() == '"') {
      std::string ignored;
      return ReadString(&ignored);
    }
    size_t length = 0;
    while (!text_.AtEnd()) {
      const char c = text_.Peek();
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
        break;
      }
      text_.Advance();
      ++length;
    }
    return length > 0;
  }

  bool ReadHex4(uint32_t* value) {
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      if (text_.AtEnd()) return false;
      const int digit = json_escapes::HexValue(text_.Peek());
      if (digit < 0) return false;
      text_.Advance();
      *value = *value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
  }

  // A string at the next byte, its escapes decoded, into *out.
  bool ReadString(std::string* out) {
    out->clear();
    if (!Expect('"')) return false;
    for (;;) {
      if (text_.AtEnd()) return false;
      const char c = text_.Peek();
      text_.Advance();
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (text_.AtEnd()) return false;
      const char escape = text_.Peek();
      text_.Advance();
      if (const char simple = json_escapes::SimpleEscape(escape)) {
        *out += simple;
        continue;
      }
      switch (escape) {
        case 'u': {
          uint32_t code_point;
          if (!ReadHex4(&code_point)) return false;
          if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            uint32_t low;
            if (!Expect('\\') || !Expect('u') || !ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          }
          base::AppendUtf8(code_point, out);
          break;
        }
        default:
          return false;
      }
    }
  }

  TextChunks text_;
  bool first_ = true;
  size_t index_ = 0;
};

ManifestRecordStream::ManifestRecordStream(int fd, const ManifestJudgement& judgement)
    : expected_(judgement.records) {
  if (judgement.compact) {
    compact_ = std::make_unique<CompactRecords>(fd);
  } else {
    parser_ = std::make_unique<Parser>(fd);
  }
  if (judgement.verdict != ManifestJudgement::kInOrder ||
      (parser_ != nullptr && !parser_->Start())) {
    ended_ = true;
    changed_ = true;
  }
}

ManifestRecordStream::~ManifestRecordStream() = default;

std::string_view ManifestRecordStream::text() const {
  return compact_ != nullptr && !ended_ ? compact_->text() : std::string_view();
}

bool ManifestRecordStream::TakeIfNext(std::string_view text, std::string_view path) {
  if (ended_ || compact_ == nullptr || !compact_->TakeIfNext(text)) return false;
  // A path of printable ASCII holds no U+FFFD, so it never repeats.
  if ((given_ != 0 && !walk::PathSortsBefore(last_, path)) || ++given_ > expected_) {
    ended_ = true;
    changed_ = true;
    return false;
  }
  last_.assign(path);
  return true;
}

bool ManifestRecordStream::Next(ManifestRecord* record) {
  if (ended_) return false;
  Parser::Step step = Parser::Step::kBroken;
  if (compact_ != nullptr) {
    // Anything but the compact form is a text other than the one judged.
    switch (compact_->Next(record)) {
      case CompactRecords::Step::kRecord:
        step = Parser::Step::kRecord;
        break;
      case CompactRecords::Step::kEnd:
        step = Parser::Step::kEnd;
        break;
      case CompactRecords::Step::kOther:
        step = Parser::Step::kBroken;
        break;
    }
  } else {
    step = parser_->NextRecord(record);
  }
  switch (step) {
    case Parser::Step::kEnd:
      ended_ = true;
      changed_ = given_ != expected_;
      return false;
    case Parser::Step::kBroken:
      ended_ = true;
      changed_ = true;
      return false;
    case Parser::Step::kRecord:
      break;
  }
  const bool in_order =
      given_ == 0 || walk::PathSortsBefore(last_, record->path) ||
      (record->path == last_ && record->path.find(kReplacementCharacter) != std::string::npos);
  if (!in_order || ++given_ > expected_) {
    ended_ = true;
    changed_ = true;
    return false;
  }
  last_ = record->path;
  return true;
}

}  // namespace payload
