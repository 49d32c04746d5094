// CompactRecords: the records of a manifest read from an open file at the
// speed of a scan, for the one form a run writes it in (no white space
// inside the document, the members in their order, the records between
// them). Both passes of a check read a manifest of this tool this way; a
// text in any other form, or one that is not a manifest at all, makes it
// give way (kOther), and the readers of manifest_reader.cc, which judge
// every form and say what is wrong, read it instead. It therefore only
// ever accepts what they accept, with the same records, and never has to
// explain a refusal. Internal to manifest/.
#ifndef MANIFEST_COMPACT_RECORDS_H_
#define MANIFEST_COMPACT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "manifest/manifest_reader.h"

namespace payload {

class CompactRecords {
 public:
  // `fd` stays the caller's; it is read from its first byte with pread.
  // Without `decode_roots` each root's text is only checked, and the
  // records Next gives have no root: a judgement that looks at the paths
  // alone spares the decoding.
  explicit CompactRecords(int fd, bool decode_roots = true);

  enum class Step {
    kRecord,  // *record holds the next record
    kEnd,     // the document ended as a run ends it, white space after
    kOther,   // not of the compact form from here (or a read failed)
  };
  Step Next(ManifestRecord* record);

  // Takes the next record without decoding it when its bytes are `text`,
  // a record's text (IsRecordText, manifest_text.h) whose path holds no
  // escape and no byte outside printable ASCII: such a text has one
  // reading, the one Next would give. False, with nothing taken, when they
  // are not (or the text has ended, or is not of the compact form there).
  bool TakeIfNext(std::string_view text);

  // The bytes of the record Next or TakeIfNext took last, from its "{" to
  // its "}", as the text holds them; valid until either is called again.
  std::string_view text() const {
    return std::string_view(buffer_.data() + text_begin_, text_end_ - text_begin_);
  }

  // The text's length once Next gave kEnd.
  uint64_t consumed() const { return base_ + pos_; }

 private:
  enum class State { kStart, kFirst, kMore, kDone };
  // Makes at least `n` bytes readable from `*at` (an index into buffer_,
  // moved with them); false at the end of the text, on a failed read, or
  // when they would not fit in the buffer.
  bool Need(size_t* at, size_t n);
  bool Literal(size_t* at, std::string_view literal);
  // The rest of a string whose opening quote is before *at, decoded, into
  // *out; *at ends past its closing quote.
  bool String(size_t* at, std::string* out);
  // Whether the text after the last record is the tail a run writes and
  // nothing but white space.
  bool Tail(size_t* at);

  const int fd_;
  const bool decode_roots_;
  std::vector<char> buffer_;
  size_t pos_ = 0;    // The next byte not yet taken.
  size_t end_ = 0;    // One past the last byte read into buffer_.
  uint64_t base_ = 0;  // The offset in the file of buffer_[0].
  bool eof_ = false;
  bool failed_ = false;
  State state_ = State::kStart;
  size_t index_ = 0;
  // Where in buffer_ the text of the last record lies.
  size_t text_begin_ = 0;
  size_t text_end_ = 0;
};

}  // namespace payload

#endif  // MANIFEST_COMPACT_RECORDS_H_
