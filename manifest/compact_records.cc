// The compact form is matched byte for byte against the texts a run
// writes around the records; a record is taken whole from a buffer of
// kBufferBytes, refilled as it empties, so a record longer than that (no
// run writes one) gives way too. Strings are decoded as the JSON library
// decodes them: raw bytes must be well-formed UTF-8 and not control
// characters, escapes are the library's, a lone surrogate is refused.
#include "manifest/compact_records.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/json/string_escape.h"
#include "manifest/json_escapes.h"
#include "manifest/root_text.h"

namespace payload {
namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;
constexpr std::string_view kHead = "{\"block_size\":4096,\"files\":[";
constexpr std::string_view kRecordStart = "{\"path\":\"";
constexpr std::string_view kRootStart = ",\"root_hash\":\"";
constexpr std::string_view kTail = "],\"format\":\"treehash\",\"hash_block_size\":4096}";

// The length of the well-formed UTF-8 sequence that `lead` begins (a byte
// of 0x80 or more), with the range its second byte must lie in; 0 when no
// sequence begins so.
size_t SequenceLength(unsigned char lead, unsigned char* low, unsigned char* high) {
  *low = 0x80;
  *high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) *low = 0xA0;
  if (lead == 0xED) *high = 0x9F;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead == 0xF0) *low = 0x90;
  if (lead == 0xF4) *high = 0x8F;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool Plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

CompactRecords::CompactRecords(int fd, bool decode_roots)
    : fd_(fd), decode_roots_(decode_roots), buffer_(kBufferBytes) {}

bool CompactRecords::Need(size_t* at, size_t n) {
  while (end_ - *at < n) {
    if (eof_) return false;
    if (pos_ > 0) {
      memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      *at -= pos_;
      end_ -= pos_;
      base_ += pos_;
      pos_ = 0;
    }
    if (end_ == buffer_.size()) return false;
    ssize_t got;
    do {
      got = pread(fd_, buffer_.data() + end_, buffer_.size() - end_,
                  static_cast<off_t>(base_ + end_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      eof_ = true;
      failed_ = got < 0;  // The full reader's to report.
      return false;
    }
    end_ += static_cast<size_t>(got);
  }
  return true;
}

bool CompactRecords::Literal(size_t* at, std::string_view literal) {
  if (!Need(at, literal.size())) return false;
  if (std::string_view(buffer_.data() + *at, literal.size()) != literal) return false;
  *at += literal.size();
  return true;
}

bool CompactRecords::String(size_t* at, std::string* out) {
  out->clear();
  for (;;) {
    if (!Need(at, 1)) return false;
    const size_t from = *at;
    // The common string is plain ASCII to its closing quote: found with
    // memchr, and the bytes before it checked in one pass without a
    // branch a byte, which the compiler vectorizes.
    const char* quote =
        static_cast<const char*>(memchr(buffer_.data() + from, '"', end_ - from));
    if (quote != nullptr) {
      const size_t length = static_cast<size_t>(quote - (buffer_.data() + from));
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + from);
      unsigned not_plain = 0;
      for (size_t i = 0; i < length; ++i) not_plain |= Plain(bytes[i]) ? 0u : 1u;
      if (not_plain == 0) {
        out->append(buffer_.data() + from, length);
        *at = from + length + 1;
        return true;
      }
    }
    while (*at < end_ && Plain(static_cast<unsigned char>(buffer_[*at]))) ++*at;
    out->append(buffer_.data() + from, *at - from);
    if (*at == end_) continue;
    const unsigned char c = static_cast<unsigned char>(buffer_[*at]);
    if (c == '"') {
      ++*at;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      unsigned char low;
      unsigned char high;
      const size_t length = SequenceLength(c, &low, &high);
      if (length == 0 || !Need(at, length)) return false;
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + *at);
      if (bytes[1] < low || bytes[1] > high) return false;
      for (size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) return false;
      }
      out->append(buffer_.data() + *at, length);
      *at += length;
      continue;
    }
    // A backslash.
    if (!Need(at, 2)) return false;
    const char escape = buffer_[*at + 1];
    *at += 2;
    if (const char simple = json_escapes::SimpleEscape(escape)) {
      *out += simple;
      continue;
    }
    if (escape != 'u') return false;
    const auto hex4 = [this, at](uint32_t* value) {
      if (!Need(at, 4)) return false;
      *value = 0;
      for (size_t i = 0; i < 4; ++i) {
        const int digit = json_escapes::HexValue(buffer_[*at + i]);
        if (digit < 0) return false;
        *value = *value << 4 | static_cast<uint32_t>(digit);
      }
      *at += 4;
      return true;
    };
    uint32_t code_point;
    if (!hex4(&code_point) || (code_point >= 0xDC00 && code_point <= 0xDFFF)) return false;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      uint32_t low;
      if (!Literal(at, "\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    base::AppendUtf8(code_point, out);
  }
}

bool CompactRecords::Tail(size_t* at) {
  if (!Literal(at, kTail)) return false;
  for (;;) {
    while (*at < end_) {
      const char c = buffer_[*at];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
      ++*at;
    }
    pos_ = *at;
    if (!Need(at, 1)) return !failed_;
  }
}

CompactRecords::Step CompactRecords::Next(ManifestRecord* record) {
  size_t at = pos_;
  if (state_ == State::kDone) return Step::kOther;
  if (state_ == State::kStart) {
    if (!Literal(&at, kHead)) return Step::kOther;
    state_ = State::kFirst;
  }
  if (!Need(&at, 1)) return Step::kOther;
  if (buffer_[at] == ']') {
    state_ = State::kDone;
    return Tail(&at) ? Step::kEnd : Step::kOther;
  }
  if (state_ == State::kMore && buffer_[at++] != ',') return Step::kOther;
  // Counted from pos_, which a refill of the buffer moves with the bytes.
  const size_t text_from = at - pos_;
  if (!Literal(&at, kRecordStart) || !String(&at, &record->path)) return Step::kOther;
  record->offset = static_cast<size_t>(base_ + at - 1);
  // A run writes a root's text as its characters, never escaped.
  if (!Literal(&at, kRootStart) || !Need(&at, kRootTextLength + 2) ||
      buffer_[at + kRootTextLength] != '"' || buffer_[at + kRootTextLength + 1] != '}' ||
      !(decode_roots_
            ? DecodeRootText(std::string_view(buffer_.data() + at, kRootTextLength), &record->root)
            : IsRootText(std::string_view(buffer_.data() + at, kRootTextLength)))) {
    return Step::kOther;
  }
  at += kRootTextLength + 2;
  record->index = index_++;
  state_ = State::kMore;
  text_begin_ = pos_ + text_from;
  text_end_ = at;
  pos_ = at;
  return Step::kRecord;
}

bool CompactRecords::TakeIfNext(std::string_view text) {
  size_t at = pos_;
  if (state_ == State::kDone || (state_ == State::kStart && !Literal(&at, kHead))) return false;
  const size_t comma = state_ == State::kMore ? 1 : 0;
  if (!Need(&at, comma + text.size()) || (comma != 0 && buffer_[at] != ',') ||
      memcmp(buffer_.data() + at + comma, text.data(), text.size()) != 0) {
    return false;
  }
  text_begin_ = at + comma;
  text_end_ = text_begin_ + text.size();
  pos_ = text_end_;
  ++index_;
  state_ = State::kMore;
  return true;
}

}  // namespace payload
