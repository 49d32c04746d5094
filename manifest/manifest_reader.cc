// How the reader works: the JSON library parses the text as a stream of
// events (its SAX interface, which keeps its own nesting on a small
// explicit stack and never recurses), and ShapeHandler below follows the
// one shape a manifest may have as a small state machine. Every event that
// does not fit makes the handler return false, which stops the parse at
// once: an array nested a million levels deep is refused at its second
// "[", a huge text at its first stray byte. The library checks the syntax
// and that every string is well-formed UTF-8 (escapes decoded, lone
// surrogates refused); the handler checks the rest.
//
// What one token may cost is bounded here, before the library buffers it:
// a number of more than kMaxNumberBytes characters is refused at the byte
// that makes it too long (the library would hold the whole run of digits,
// then copy it into its messages), and every token that a message quotes
// is cut to kShownBytes. Strings cost their own length, once in the
// library's buffer and once where they are kept, and whitespace costs
// nothing; so what a text can make the reader hold is a small multiple of
// its own size, whatever it holds.
//
// The library reports where a syntax error is, but not where an event
// happened. TrackingIterator feeds it the text and notes how far it has
// read, which at each event is the end of the token just read (for a
// number, perhaps one byte more: the library reads one byte past a
// number's end, unless the text ends there, before it hands it over).
#include "manifest/manifest_reader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/display_text.h"
#include "hashing/tree_hash.h"
#include "manifest/compact_records.h"
#include "manifest/text_chunks.h"
#include "walk/dir_listing.h"

namespace payload {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kFormatName = "treehash";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
// What JSON lets stand between tokens.
constexpr std::string_view kJsonWhiteSpace = " \t\n\r";
// How much of an untrusted key or value a message shows.
constexpr size_t kShownBytes = 48;
// The longest number token read: far more than the digits of any number a
// manifest holds, and of any integer the library can represent.
constexpr size_t kMaxNumberBytes = 40;

// Follows the text byte by byte as the library reads it, just well enough
// to know whether a byte is part of a number: outside strings, digits,
// signs, points and exponents run together into one number token.
struct TokenLimit {
  bool in_string = false;
  bool after_backslash = false;
  size_t number_bytes = 0;
  // Set at the byte that made a number too long; from then on the text
  // seems to end there.
  bool number_too_long = false;
  size_t cut_at = 0;  // index of that byte

  void See(char byte, size_t index) {
    if (in_string) {
      if (after_backslash) {
        after_backslash = false;
      } else if (byte == '\\') {
        after_backslash = true;
      } else if (byte == '"') {
        in_string = false;
      }
      return;
    }
    if (byte == '"') {
      in_string = true;
      number_bytes = 0;
      return;
    }
    const bool in_number = (byte >= '0' && byte <= '9') || byte == '-' || byte == '+' ||
                           byte == '.' || byte == 'e' || byte == 'E';
    number_bytes = in_number ? number_bytes + 1 : 0;
    if (number_bytes > kMaxNumberBytes && !number_too_long) {
      number_too_long = true;
      cut_at = index;
    }
  }
};

class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `end`: the iterator that stands for the end of the text.
  TrackingIterator(TextChunks* text, TokenLimit* limit, bool end)
      : text_(text), limit_(limit), end_(end) {}

  reference operator*() const { return text_->Peek(); }
  TrackingIterator& operator++() {
    limit_->See(text_->Peek(), static_cast<size_t>(text_->consumed()));
    text_->Advance();
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Every copy reads the one text: they differ only in whether they stand
  // at its end. Once a number is too long, every position is the end, so
  // the library takes the text for ended and stops at once.
  bool operator==(const TrackingIterator& other) const { return Ended() == other.Ended(); }
  bool operator!=(const TrackingIterator& other) const { return !(*this == other); }

 private:
  bool Ended() const { return end_ || limit_->number_too_long || text_->AtEnd(); }

  TextChunks* text_;
  TokenLimit* limit_;
  bool end_;
};

// A key or value of the text, quoted for a message: printable, and cut
// short when long.
std::string Quoted(std::string_view bytes) {
  std::string shown = "\"";
  shown += base::PathWithBytesShown(bytes.substr(0, kShownBytes));
  if (bytes.size() > kShownBytes) shown += "...";
  shown += '"';
  return shown;
}

// Fills the line and column of `error` for the byte at `index` of `text`
// (index == text.size() stands for the end of the text).
void Locate(std::string_view text, size_t index, ManifestError* error) {
  index = std::min(index, text.size());
  const std::string_view before = text.substr(0, index);
  const size_t line_start =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  error->line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  error->column = index - line_start + 1;
}

// Where the records of a text go as the handler completes them.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // The record being read has just had its path read.
  virtual void Path(const ManifestRecord& record) = 0;
  // The record is complete.
  virtual void Record(ManifestRecord&& record) = 0;
  // The text is refused: whatever was kept is dropped.
  virtual void Clear() = 0;
};

// Keeps every record, for ReadManifest.
class KeepingSink : public RecordSink {
 public:
  explicit KeepingSink(std::vector<ManifestRecord>* records) : records_(records) {}
  void Path(const ManifestRecord&) override {}
  void Record(ManifestRecord&& record) override { records_->push_back(std::move(record)); }
  void Clear() override { records_->clear(); }

 private:
  std::vector<ManifestRecord>* records_;
};

// The library's message without its prefix ("[json.exception...] parse
// error at line 1, column 2: ") and without the token it last read, which
// is untrusted and may be as long as the whole text; any other text it
// quotes between single quotes is cut to kShownBytes.
std::string LibraryProblem(const std::string& what, const std::string& last_token) {
  std::string_view problem = what;
  const size_t start = problem.find("syntax error");
  if (start != std::string_view::npos) problem.remove_prefix(start);
  std::string kept;
  const std::string_view token_part = "; last read: '";
  const size_t token_at = problem.find(token_part);
  if (token_at != std::string_view::npos &&
      problem.substr(token_at + token_part.size()).starts_with(last_token) &&
      problem.substr(token_at + token_part.size() + last_token.size()).starts_with("'")) {
    kept.append(problem.substr(0, token_at));
    problem.remove_prefix(token_at + token_part.size() + last_token.size() + 1);
  }
  // What is left, each quoted part cut short.
  bool quoted = false;
  size_t quoted_bytes = 0;
  for (const char byte : problem) {
    if (byte == '\'') {
      if (quoted && quoted_bytes > kShownBytes) kept += "...";
      quoted = !quoted;
      quoted_bytes = 0;
      kept += byte;
    } else if (!quoted || ++quoted_bytes <= kShownBytes) {
      kept += byte;
    }
  }
  return base::PathWithBytesShown(kept);
}

// The JSON shape of a manifest, followed event by event.
class ShapeHandler {
 public:
  ShapeHandler(TextChunks* text, const TokenLimit* limit, RecordSink* sink, ManifestError* error)
      : text_(text), limit_(limit), sink_(sink), error_(error) {}

  // The event interface of the library.
  bool null() { return Value(kValueNull); }
  bool boolean(bool) { return Value(kValueBoolean); }
  bool number_integer(Json::number_integer_t) { return Value(kValueNegative); }
  bool number_unsigned(Json::number_unsigned_t value) {
    number_ = value;
    return Value(kValueUnsigned);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Value(kValueFloat); }
  bool string(Json::string_t& value) {
    string_ = &value;
    return Value(kValueString);
  }
  bool binary(Json::binary_t&) { return Value(kValueBinary); }
  bool start_object(size_t) { return Value(kValueObject); }
  bool start_array(size_t) { return Value(kValueArray); }
  bool key(Json::string_t& name);
  bool end_object();
  bool end_array();
  bool parse_error(size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // Nothing of a JSON value could be read: not a damaged manifest but
    // another kind of file, which the library's words would only obscure.
    if (where_ == kBeforeDocument) return FailForeign();
    // `position` counts the bytes read, the one at fault included.
    return Fail(position == 0 ? 0 : position - 1, CurrentMember(),
                LibraryProblem(ex.what(), last_token));
  }

  bool finished() const { return where_ == kAfterDocument; }

 private:
  enum Where { kBeforeDocument, kInDocument, kInFiles, kInRecord, kAfterDocument };
  // The members, each a bit of a seen-set.
  enum Member : uint32_t {
    kNoKey = 0,
    kBlockSizeKey = 1,
    kFilesKey = 2,
    kFormatKey = 4,
    kHashBlockSizeKey = 8,
    kPathKey = 16,
    kRootHashKey = 32,
  };
  enum ValueKind {
    kValueNull,
    kValueBoolean,
    kValueNegative,
    kValueUnsigned,
    kValueFloat,
    kValueString,
    kValueBinary,
    kValueObject,
    kValueArray
  };
  struct MemberName {
    Member member;
    const char* name;
  };
  static constexpr MemberName kDocumentMembers[] = {{kBlockSizeKey, "block_size"},
                                                    {kFilesKey, "files"},
                                                    {kFormatKey, "format"},
                                                    {kHashBlockSizeKey, "hash_block_size"}};
  static constexpr MemberName kRecordMembers[] = {{kPathKey, "path"}, {kRootHashKey, "root_hash"}};

  bool Value(ValueKind kind);
  bool DocumentMember(ValueKind kind);
  bool RecordMember(ValueKind kind);
  // What the value event being handled delivered, for a message.
  std::string Shown(ValueKind kind) const;
  bool Fail(size_t index, std::string member, std::string problem);
  // Refuses a text that is not JSON at all (a list of checksums, binary
  // bytes, nothing), at its first byte that is not white space.
  bool FailForeign();
  // Index of the last byte of the token just read; `kind` tells whether the
  // library read one byte past it.
  size_t TokenEnd(ValueKind kind) const;
  std::string RecordName() const { return "files[" + std::to_string(count_ - 1) + "]"; }
  std::string CurrentMember() const;
  static const char* NameOf(Member member);
  static std::span<const MemberName> MembersOf(bool record) {
    if (record) return kRecordMembers;
    return kDocumentMembers;
  }

  TextChunks* text_;
  const TokenLimit* limit_;
  RecordSink* sink_;
  ManifestError* error_;
  ManifestRecord current_;  // The record being read.
  size_t count_ = 0;        // Records begun.

  Where where_ = kBeforeDocument;
  Member pending_ = kNoKey;  // the member whose value comes next
  uint32_t document_seen_ = 0;
  uint32_t record_seen_ = 0;
  // The payload of the value event being handled.
  uint64_t number_ = 0;
  Json::string_t* string_ = nullptr;
};

const char* ShapeHandler::NameOf(Member member) {
  for (bool record : {false, true}) {
    for (const MemberName& m : MembersOf(record)) {
      if (m.member == member) return m.name;
    }
  }
  return "";
}

size_t ShapeHandler::TokenEnd(ValueKind kind) const {
  size_t read = static_cast<size_t>(text_->consumed());
  // A number always ends in a digit; a byte after it was read ahead.
  const bool number = kind == kValueNegative || kind == kValueUnsigned || kind == kValueFloat;
  const char last = text_->last();
  if (number && read > 0 && !(last >= '0' && last <= '9')) --read;
  return read == 0 ? 0 : read - 1;
}

std::string ShapeHandler::CurrentMember() const {
  switch (where_) {
    case kInDocument:
      return NameOf(pending_);
    case kInFiles:
      return "files[" + std::to_string(count_) + "]";
    case kInRecord:
      return pending_ == kNoKey ? RecordName() : RecordName() + "." + NameOf(pending_);
    case kBeforeDocument:
    case kAfterDocument:
      break;
  }
  return std::string();
}

bool ShapeHandler::Fail(size_t index, std::string member, std::string problem) {
  // The library saw the text end, or a number cut short: the cut is the
  // cause.
  if (limit_->number_too_long) {
    index = limit_->cut_at;
    problem = "a number of more than " + std::to_string(kMaxNumberBytes) +
              " characters, longer than any this tool writes";
  }
  sink_->Clear();
  text_->Locate(index, &error_->line, &error_->column);
  error_->member = std::move(member);
  error_->problem = std::move(problem);
  return false;
}

bool ShapeHandler::FailForeign() {
  uint64_t first;
  if (!text_->FindNotOf(kJsonWhiteSpace, 0, &first)) {
    return Fail(static_cast<size_t>(text_->Size()), "",
                "the manifest must be a JSON object, not an empty text");
  }
  return Fail(static_cast<size_t>(first), "",
              "the manifest must be a JSON object, not text that is not JSON");
}

std::string ShapeHandler::Shown(ValueKind kind) const {
  switch (kind) {
    case kValueNull:
      return "null";
    case kValueBoolean:
      return "true or false";
    case kValueNegative:
      return "a negative integer";
    case kValueUnsigned:
      return "the integer " + std::to_string(number_);
    case kValueFloat:
      return "a number with a fraction or an exponent";
    case kValueString:
      return "the string " + Quoted(*string_);
    case kValueBinary:
      return "binary data";
    case kValueObject:
      return "an object";
    case kValueArray:
      return "an array";
  }
  return std::string();
}

bool ShapeHandler::Value(ValueKind kind) {
  switch (where_) {
    case kBeforeDocument:
      if (kind != kValueObject) {
        // A word or number that only starts the text ("3a7b...  a.txt"
        // begins with the number 3) does not make it JSON.
        const size_t end = TokenEnd(kind) + 1;
        uint64_t after;
        if (kind != kValueArray && end < text_->Size() &&
            text_->FindNotOf(kJsonWhiteSpace, end, &after)) {
          return FailForeign();
        }
        return Fail(TokenEnd(kind), "", "the manifest must be a JSON object, not " + Shown(kind));
      }
      where_ = kInDocument;
      return true;
    case kInDocument:
      return DocumentMember(kind);
    case kInFiles:
      if (kind != kValueObject) {
        return Fail(TokenEnd(kind), CurrentMember(),
                    "must be a file record (an object), not " + Shown(kind));
      }
      current_ = ManifestRecord();
      current_.index = count_++;
      where_ = kInRecord;
      record_seen_ = 0;
      return true;
    case kInRecord:
      return RecordMember(kind);
    case kAfterDocument:
      break;
  }
  return Fail(TokenEnd(kind), "", "unexpected " + Shown(kind) + " after the manifest");
}

bool ShapeHandler::DocumentMember(ValueKind kind) {
  const Member member = pending_;
  pending_ = kNoKey;
  switch (member) {
    case kBlockSizeKey:
    case kHashBlockSizeKey: {
      const uint64_t expected = member == kBlockSizeKey ? kBlockSize : kHashBlockSize;
      if (kind != kValueUnsigned || number_ != expected) {
        return Fail(TokenEnd(kind), NameOf(member),
                    "must be the integer " + std::to_string(expected) + ", not " + Shown(kind));
      }
      return true;
    }
    case kFormatKey:
      if (kind != kValueString || *string_ != kFormatName) {
        return Fail(TokenEnd(kind), NameOf(member),
                    "must be the string \"" + std::string(kFormatName) + "\", not " + Shown(kind));
      }
      return true;
    case kFilesKey:
      if (kind != kValueArray) {
        return Fail(TokenEnd(kind), NameOf(member),
                    "must be an array of file records, not " + Shown(kind));
      }
      where_ = kInFiles;
      return true;
    default:
      break;
  }
  // The library delivers values only after keys inside an object.
  return Fail(TokenEnd(kind), "", "unexpected " + Shown(kind));
}

bool ShapeHandler::RecordMember(ValueKind kind) {
  const Member member = pending_;
  pending_ = kNoKey;
  // Built only for a message: this runs for every value of every record.
  const auto name = [&] { return RecordName() + "." + NameOf(member); };
  if (kind != kValueString) {
    return Fail(TokenEnd(kind), name(), "must be a string, not " + Shown(kind));
  }
  if (member == kPathKey) {
    current_.path = std::move(*string_);
    current_.offset = TokenEnd(kind);
    sink_->Path(current_);
    return true;
  }
  if (!DecodeRootText(*string_, &current_.root)) {
    return Fail(TokenEnd(kind), name(),
                "must be " + std::to_string(kRootTextLength) +
                    " characters of URL-safe base64 (a 32-byte root), not " + Shown(kind));
  }
  return true;
}

bool ShapeHandler::key(Json::string_t& name) {
  const bool in_record = where_ == kInRecord;
  uint32_t* seen = in_record ? &record_seen_ : &document_seen_;
  const auto container = [&] { return in_record ? RecordName() : std::string(); };
  const size_t at = TokenEnd(kValueString);
  const std::span<const MemberName> members = MembersOf(in_record);
  const auto found = std::find_if(members.begin(), members.end(),
                                  [&](const MemberName& m) { return name == m.name; });
  if (found == members.end()) return Fail(at, container(), "unknown member " + Quoted(name));
  if (*seen & found->member) {
    return Fail(at, container(), "member " + Quoted(name) + " appears twice");
  }
  *seen |= found->member;
  pending_ = found->member;
  return true;
}

bool ShapeHandler::end_object() {
  const bool in_record = where_ == kInRecord;
  const uint32_t seen = in_record ? record_seen_ : document_seen_;
  for (const MemberName& m : MembersOf(in_record)) {
    if (!(seen & m.member)) {
      return Fail(TokenEnd(kValueObject), in_record ? RecordName() : std::string(),
                  "missing member \"" + std::string(m.name) + "\"");
    }
  }
  if (in_record) sink_->Record(std::move(current_));
  where_ = in_record ? kInFiles : kAfterDocument;
  return true;
}

bool ShapeHandler::end_array() {
  // Arrays other than "files" are refused when they start.
  where_ = kInDocument;
  return true;
}

// Refuses a repeated path that no run can have written (see the header).
bool CheckDuplicates(std::string_view text, const std::vector<ManifestRecord>& records,
                     ManifestError* error) {
  for (size_t i = 1; i < records.size(); ++i) {
    const ManifestRecord& first = records[i - 1];
    const ManifestRecord& second = records[i];
    if (first.path != second.path) continue;
    if (second.path.find(kReplacementCharacter) != std::string::npos) continue;
    const ManifestRecord& later = first.index < second.index ? second : first;
    const ManifestRecord& earlier = first.index < second.index ? first : second;
    Locate(text, later.offset, error);
    error->member = "files[" + std::to_string(later.index) + "].path";
    error->problem = "the path " + Quoted(later.path) + " is also recorded at files[" +
                     std::to_string(earlier.index) + "]";
    return false;
  }
  return true;
}

}  // namespace

std::string FormatManifestError(const ManifestError& error) {
  std::string out =
      "line " + std::to_string(error.line) + ", column " + std::to_string(error.column);
  if (!error.member.empty()) out += ", " + error.member;
  out += ": " + error.problem;
  return out;
}

namespace {

// One pass of the handler over `text`; false with *error filled when the
// text is refused, or, with `error->problem` empty and text->failed(), when
// it could not be read.
bool ParseShape(TextChunks* text, RecordSink* sink, ManifestError* error) {
  *error = ManifestError();
  TokenLimit limit;
  ShapeHandler handler(text, &limit, sink, error);
  const bool parsed = Json::sax_parse(TrackingIterator(text, &limit, false),
                                      TrackingIterator(text, &limit, true), &handler);
  if (text->failed()) {
    sink->Clear();
    *error = ManifestError();
    return false;
  }
  if (!parsed || !handler.finished()) {
    if (error->problem.empty()) {
      text->Locate(std::numeric_limits<uint64_t>::max(), &error->line, &error->column);
      error->problem = "not a manifest";
    }
    sink->Clear();
    return false;
  }
  return true;
}

// Proves, record by record, that the records come in the walk's order,
// holding only the last path; notes the first repeated path, as
// CheckDuplicates would find it in a text that is in order.
class OrderSink : public RecordSink {
 public:
  OrderSink(TextChunks* text, const ManifestVisitor& visit) : text_(text), visit_(visit) {}

  void Path(const ManifestRecord& record) override {
    if (!in_order_) return;
    if (any_) {
      if (walk::PathSortsBefore(record.path, last_)) {
        in_order_ = false;
        return;
      }
      if (!repeated_ && record.path == last_ &&
          record.path.find(kReplacementCharacter) == std::string::npos) {
        repeated_ = true;
        text_->Locate(record.offset, &repeat_.line, &repeat_.column);
        repeat_.member = "files[" + std::to_string(record.index) + "].path";
        repeat_.problem = "the path " + Quoted(record.path) + " is also recorded at files[" +
                          std::to_string(last_index_) + "]";
      }
    }
    any_ = true;
    last_ = record.path;
    last_index_ = record.index;
  }
  void Record(ManifestRecord&& record) override {
    ++records_;
    if (visit_) visit_(record);
  }
  void Clear() override {}

  bool in_order() const { return in_order_; }
  // The first path that repeats the one before it, in a text in order.
  const ManifestError* repeat() const { return repeated_ ? &repeat_ : nullptr; }
  size_t records() const { return records_; }

 private:
  TextChunks* text_;
  const ManifestVisitor& visit_;
  std::string last_;
  size_t last_index_ = 0;
  bool any_ = false;
  bool in_order_ = true;
  bool repeated_ = false;
  ManifestError repeat_;
  size_t records_ = 0;
};

}  // namespace

bool ReadManifest(std::string_view text, std::vector<ManifestRecord>* records,
                  ManifestError* error) {
  records->clear();
  TextChunks chunks(text);
  KeepingSink sink(records);
  if (!ParseShape(&chunks, &sink, error)) return false;
  // A manifest of this tool is nearly always in order already.
  const auto by_path = [](const ManifestRecord& a, const ManifestRecord& b) {
    return a.path < b.path;
  };
  if (!std::is_sorted(records->begin(), records->end(), by_path)) {
    std::stable_sort(records->begin(), records->end(), by_path);
  }
  if (!CheckDuplicates(text, *records, error)) {
    records->clear();
    return false;
  }
  return true;
}

namespace {

// The quick judgement: true, with *judgement filled, when the text is in
// the compact form a run writes and its records are in order with no
// path repeated; false otherwise, with *visited telling how many records
// (the first in the text) `visit` has seen.
bool JudgeCompact(int fd, const ManifestVisitor& visit, ManifestJudgement* judgement,
                  size_t* visited) {
  // The order is the paths'; only what `visit` sees needs its root.
  CompactRecords records(fd, /*decode_roots=*/static_cast<bool>(visit));
  ManifestRecord record;
  std::string last;
  size_t count = 0;
  *visited = 0;
  for (;;) {
    switch (records.Next(&record)) {
      case CompactRecords::Step::kOther:
        return false;
      case CompactRecords::Step::kEnd:
        judgement->verdict = ManifestJudgement::kInOrder;
        judgement->records = count;
        judgement->bytes = records.consumed();
        judgement->compact = true;
        return true;
      case CompactRecords::Step::kRecord:
        break;
    }
    // Out of order, or a repeat: the full reading says which.
    if (count > 0 && !walk::PathSortsBefore(last, record.path) &&
        !(record.path == last && record.path.find(kReplacementCharacter) != std::string::npos)) {
      return false;
    }
    ++count;
    if (visit) {
      visit(record);
      *visited = count;
    }
    last.swap(record.path);
  }
}

}  // namespace

ManifestJudgement JudgeManifest(int fd, ManifestError* error, const ManifestVisitor& visit) {
  ManifestJudgement judgement;
  size_t visited = 0;
  if (JudgeCompact(fd, visit, &judgement, &visited)) {
    *error = ManifestError();
    return judgement;
  }
  judgement = ManifestJudgement();
  // What the quick reading showed `visit` already, it is not shown again.
  ManifestVisitor rest;
  if (visit && visited > 0) {
    rest = [&visit, visited](const ManifestRecord& record) {
      if (record.index >= visited) visit(record);
    };
  }
  TextChunks chunks(fd);
  OrderSink sink(&chunks, visited > 0 ? rest : visit);
  if (!ParseShape(&chunks, &sink, error)) {
    judgement.verdict = chunks.failed() ? ManifestJudgement::kUnreadable : ManifestJudgement::kRefused;
    judgement.read_error = chunks.error();
    return judgement;
  }
  judgement.records = sink.records();
  judgement.bytes = chunks.consumed();
  if (!sink.in_order()) {
    judgement.verdict = ManifestJudgement::kNotInOrder;
  } else if (sink.repeat() != nullptr) {
    *error = *sink.repeat();
    judgement.verdict = ManifestJudgement::kRefused;
  } else {
    judgement.verdict = ManifestJudgement::kInOrder;
  }
  return judgement;
}

}  // namespace payload
