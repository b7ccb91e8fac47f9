/*
 * Text helpers, a binary record format and a strict JSON rewriter, all working on the caller's
 * data without shared state. Records are built forwards in one buffer: each nested record is
 * appended at its parent's `next`, and the lengths of all its ancestors are then rewritten.
 * Reading goes back through the same descriptors, first child and then next sibling.
 * json_line_compact parses a command body with a cursor-based reader, matches the names it found
 * against the defined ones and only then builds the output.
 */
#include "zuro/Utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

std::string ReplaceString(std::string subject, std::string search, std::string replacement) {
  // An empty search matches at every position, so the loop below would not end.
  if (search.empty()) return subject;
  size_t pos = 0;
  while ((pos = subject.find(search, pos)) != std::string::npos) {
    subject.replace(pos, search.size(), replacement);
    // Stepping over the inserted text matters when it contains the search itself, as the
    // replacement used by escape_sh does.
    pos += replacement.size();
  }
  return subject;
}

int count(const std::string& text, char character) {
  int n = 0;
  for (char c : text) n += c == character;
  return n;
}

int tryParseInt(const char* text, int* result, char terminator) {
  if (text == nullptr || result == nullptr) return 0;
  bool digit = text[0] >= '0' && text[0] <= '9';
  if (!digit && text[0] != '-') return 0;
  // The first character is already known to be a digit or '-', so counting starts after it.
  int n = 1;
  while (text[n] >= '0' && text[n] <= '9') n++;
  // strtol would stop quietly at any other character; this test makes "12x" fail while "12:" with
  // ':' as terminator returns 2.
  if (text[n] != terminator) return 0;
  if (!digit && n == 1) return 0;  // a lone '-'
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number. The comparison with the int limits covers platforms where long is wider than
  // int.
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  *result = static_cast<int>(value);
  return n;
}

// Closes the quoted word, adds an escaped quote and opens the word again: it's becomes it'\''s.
std::string escape_sh(const std::string& text) {
  return ReplaceString(text, "'", "'\\''");
}

// The mask covers the exponent bits, which are all ones just for infinities and NaNs. memcpy gets
// at the bits without breaking the aliasing rules.
bool valid_float(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7f800000u) != 0x7f800000u;
}

namespace {

// Two 32-bit fields: the record length at offset 0 and the tag at offset 4.
constexpr int kHeader = 8;
constexpr int kNameKept = 23;      // what serialize keeps of a name
constexpr int kNameAccepted = 19;  // what the readers accept
// The header plus the shortest name field: an empty name is one zero byte, padded to 4.
constexpr int kMinRecord = 12;
// Per-position step of the payload scrambler.
constexpr uint8_t kScrambleStep = 0x9d;

inline int round4(int n) {
  return (n + 3) & ~3;
}

// Bytes are combined least significant first, so the format depends neither on the host's byte
// order nor on the alignment of `p`.
inline int32_t read_i32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

inline void write_i32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Lays out header, zero-padded name and payload, then describes them in `d`. Name "gain" with 5
// payload bytes takes 8 + 8 + 5 = 21 bytes, which is the stored length, while `next` is at offset
// 24. The buffer must have room for the whole record.
void write_record(uint8_t* at, const char* name, const void* payload, int length, int tag, SERIALIZATION_DATA* d) {
  size_t kept = strnlen(name, kNameKept);
  int name_bytes = round4(static_cast<int>(kept) + 1);
  std::memset(at + kHeader, 0, static_cast<size_t>(name_bytes));
  std::memcpy(at + kHeader, name, kept);
  uint8_t* payload_at = at + kHeader + name_bytes;
  // A null payload with a positive length reserves the space: it counts in the record length, and
  // the bytes keep what the buffer held until they are filled through `d->payload`.
  if (length > 0 && payload != nullptr) std::memmove(payload_at, payload, static_cast<size_t>(length));
  int record_length = kHeader + name_bytes + (length > 0 ? length : 0);
  write_i32(at, record_length);
  write_i32(at + 4, tag);
  d->record = at;
  d->payload = payload_at;
  d->next = at + round4(record_length);
  d->name = reinterpret_cast<const char*>(at + kHeader);
  d->tag = tag;
  d->length = record_length;
  d->payload_length = length > 0 ? length : 0;
}

// Checks a record's own header and name before filling the descriptor. It does not know where the
// data ends; deserialize_internal and deserialize_next compare the length with the enclosing
// payload.
bool read_record(uint8_t* at, SERIALIZATION_DATA* d) {
  if (at == nullptr || d == nullptr) return false;
  int length = read_i32(at);
  if (length < kMinRecord) return false;
  const char* name = reinterpret_cast<const char*>(at + kHeader);
  // Scanning one byte past the limit is enough to tell a name of 19 characters from a longer or
  // unterminated one.
  size_t name_length = strnlen(name, kNameAccepted + 1);
  if (name_length > static_cast<size_t>(kNameAccepted)) return false;
  int payload_offset = kHeader + round4(static_cast<int>(name_length) + 1);
  // Without this the payload length computed below could be negative.
  if (payload_offset > length) return false;
  d->record = at;
  d->payload = at + payload_offset;
  d->next = at + round4(length);
  d->name = name;
  d->parent = nullptr;
  d->tag = read_i32(at + 4);
  d->length = length;
  d->payload_length = length - payload_offset;
  return true;
}

// XORs each payload byte with a key byte shifted by its position modulo 256: byte 2 uses key[2] -
// 0x3a, as 2 * 0x9d is 0x13a. Header and name stay readable, but nested records are part of the
// payload, so add them before scrambling and unscramble before reading them.
void scramble(SERIALIZATION_DATA* d, const uint8_t* key) {
  for (int i = 0; i < d->payload_length; i++) {
    uint8_t k = static_cast<uint8_t>(key[i % 32] - static_cast<uint8_t>(i * kScrambleStep));
    d->payload[i] ^= k;
  }
}

}  // namespace

// Starts a top-level record; its null parent is what ends the ancestor walk in serialize_internal.
bool serialize(uint8_t* buffer, const char* name, const void* payload, int length, int tag,
               SERIALIZATION_DATA* descriptor) {
  write_record(buffer, name, payload, length, tag, descriptor);
  descriptor->parent = nullptr;
  return true;
}

// Appends a child at `parent->next`. Finish a child, with its own children, before adding its
// sibling, because the child's `next` does not move past later siblings. Give a container no
// payload of its own, as deserialize_internal expects the first child at the payload's start. The
// parent descriptors must stay alive while children are added.
bool serialize_internal(SERIALIZATION_DATA* parent, const char* name, const void* payload, int length, int tag,
                        SERIALIZATION_DATA* descriptor) {
  write_record(parent->next, name, payload, length, tag, descriptor);
  descriptor->parent = parent;
  uint8_t* end = descriptor->record + descriptor->length;
  // Each ancestor now ends where the new child ends. A 12-byte empty parent that gets a 15-byte
  // child has length 27 and payload length 15, with `next` at offset 28; a second child starts
  // there, and the padding byte then counts in the parent's length.
  for (SERIALIZATION_DATA* p = parent; p != nullptr; p = p->parent) {
    p->next = descriptor->next;
    p->length = static_cast<int>(end - p->record);
    p->payload_length = static_cast<int>(end - p->payload);
    write_i32(p->record, p->length);
  }
  return true;
}

bool deserialize(uint8_t* buffer, SERIALIZATION_DATA* descriptor) {
  return read_record(buffer, descriptor);
}

// Reads the first child. The result goes through a local, so a failure leaves the caller's
// descriptor unchanged.
bool deserialize_internal(SERIALIZATION_DATA* parent, SERIALIZATION_DATA* descriptor) {
  if (parent == nullptr || parent->payload_length < kMinRecord) return false;
  SERIALIZATION_DATA d;
  if (!read_record(parent->payload, &d) || d.length > parent->payload_length) return false;
  d.parent = parent;
  *descriptor = d;
  return true;
}

// Moves the descriptor to the following sibling, or leaves it on the current record and returns
// false. Without a parent there is no end to compare with: the walk goes on until read_record
// refuses, as it does for a stored length of zero.
bool deserialize_next(SERIALIZATION_DATA* descriptor) {
  if (descriptor == nullptr) return false;
  SERIALIZATION_DATA* parent = descriptor->parent;
  uint8_t* at = descriptor->next;
  SERIALIZATION_DATA d;
  if (parent != nullptr) {
    uint8_t* end = parent->payload + parent->payload_length;
    // The rest must hold at least a minimal record before its header is read. After the last
    // child, `next` may even lie past `end` because of the rounding.
    if (at + kMinRecord > end) return false;
    if (!read_record(at, &d) || at + d.length > end) return false;
  } else if (!read_record(at, &d)) {
    return false;
  }
  d.parent = parent;
  *descriptor = d;
  return true;
}

bool serialization_check(const SERIALIZATION_DATA* descriptor, const char* name, int tag) {
  if (descriptor == nullptr || name == nullptr || descriptor->name == nullptr) return false;
  // 24 bytes cover the 23 characters a written name can keep and its terminating zero.
  return std::strncmp(descriptor->name, name, 24) == 0 && descriptor->tag == tag;
}

bool serialize_encrypt(SERIALIZATION_DATA* descriptor, const uint8_t* key) {
  scramble(descriptor, key);
  return true;
}

bool serialize_decrypt(SERIALIZATION_DATA* descriptor, const uint8_t* key) {
  scramble(descriptor, key);
  return true;
}

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps UTF-8 bytes out of this branch: where char is signed they are negative
        // and would count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

// Reads exactly four hex digits of either case and stores the value only when all four are good.
bool read_hex4(const std::string& text, size_t at, unsigned* value) {
  if (at + 4 > text.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; i++) {
    char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  *value = v;
  return true;
}

// Splits the code into groups of 6 bits behind a lead byte that tells the length: U+00E9 becomes
// C3 A9. The caller has already excluded surrogates, and a joined pair cannot exceed U+10FFFF.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool json_unquote(const std::string& token, std::string* text) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  std::string out;
  const size_t end = token.size() - 1;
  for (size_t i = 1; i < end; i++) {
    char c = token[i];
    // `end` is the closing quote, so a backslash right before it has nothing to escape and is
    // copied.
    if (c != '\\' || i + 1 >= end) {
      out += c;
      continue;
    }
    char e = token[++i];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned code = 0;
        // The four digits at i + 1 to i + 4 must all lie before the closing quote.
        if (!read_hex4(token, i + 1, &code) || i + 5 > end) return false;
        i += 4;
        // A high surrogate is half a character and must be followed at once by an escaped low one.
        // `i` is on its last digit, so the second escape takes i + 1 to i + 6.
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low = 0;
          if (i + 7 > end || token[i + 1] != '\\' || token[i + 2] != 'u' || !read_hex4(token, i + 3, &low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return false;
        }
        append_utf8(out, code);
        break;
      }
      default:
        out += '\\';
        out += e;
        break;
    }
  }
  *text = std::move(out);
  return true;
}

// Takes a quote as the closing one by what follows it. In "a"b", the quote before b is passed
// over, and the one before the comma ends the token at position 5.
size_t json_string_end(const std::string& text, size_t begin) {
  if (begin >= text.size() || text[begin] != '"') return std::string::npos;
  for (size_t i = begin + 1; i < text.size(); i++) {
    if (text[i] == '\\') {
      // Skips the escaped character, so \" is never taken for the end.
      i++;
      continue;
    }
    if (text[i] != '"') continue;
    size_t next = i + 1;
    if (next == text.size() || text[next] == ',' || text[next] == '}') return next;
  }
  return std::string::npos;
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t length;
    // Only the second byte's range depends on the lead; later bytes are always 80..BF. E0 80 80 is
    // thus refused at its second byte.
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong below U+0800
      if (c == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong below U+10000
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;  // a continuation byte without its lead, C0/C1 (overlong), F5..FF
    }
    // Tested before the following bytes are read, so a sequence cut off by the end of the text is
    // refused without reading past it.
    if (n - i < length) return false;
    unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; k++) {
      unsigned char b = static_cast<unsigned char>(text[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

namespace {

// A reader of strict JSON (RFC 8259) that writes what it reads back without whitespace outside strings.
class CompactJson {
 public:
  // Keeps a view, so the text must outlive the reader. A failed read leaves the cursor and the
  // output partway through; the methods pass the failure up and the whole body is given up.
  explicit CompactJson(std::string_view text, size_t at) : text_(text), at_(at) {}

  size_t at() const { return at_; }
  // Just the four blanks JSON allows; isspace would let more through.
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      at_++;
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    at_++;
    return true;
  }

  // One string token, its bytes as they stand.
  bool string(std::string* out) {
    const size_t begin = at_;
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      // JSON wants control characters escaped inside strings, so a raw line break or tab makes the
      // body invalid.
      if (c < 0x20) return false;
      at_++;
      if (c == '"') {
        out->append(text_.substr(begin, at_ - begin));
        return true;
      }
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      // The escaped character is consumed here, so \" does not close the string. strchr also finds
      // the zero that ends its list, hence the separate test for '\0'.
      const char e = text_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; i++, at_++) {
          if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) return false;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
    return false;
  }

  // Dispatches on the first character and appends the compact value to `out`. The outermost
  // members are read at depth 1 and each level adds one; the limit bounds the recursion and so the
  // stack.
  bool value(int depth, std::string* out) {
    if (depth > kMostDepth || at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string(out);
    if (c == '{') return object(depth, out);
    if (c == '[') return array(depth, out);
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    for (std::string_view word : {"true", "false", "null"}) {
      // Only the prefix is compared: "truex" passes here, but the caller then finds x where it
      // needs a comma or a closing bracket.
      if (text_.substr(at_, word.size()) == word) {
        out->append(word);
        at_ += word.size();
        return true;
      }
    }
    return false;
  }

  // The members of an object, from its '{' to its '}': each name's text and its member's compact bytes.
  bool members(int depth, std::vector<std::pair<std::string, std::string>>* list) {
    if (!take('{')) return false;
    skipSpace();
    if (take('}')) return true;
    while (true) {
      std::string name;
      if (!string(&name)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      // The stored bytes start with the name token and its colon; json_line_compact relies on that
      // to cut the value out.
      std::string member = name + ":";
      if (!value(depth + 1, &member)) return false;
      list->emplace_back(std::move(name), std::move(member));
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      // After a comma the loop demands another name, so a trailing comma fails.
      skipSpace();
    }
  }

  static constexpr int kMostDepth = 32;

 private:
  bool digits() {
    const size_t begin = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') at_++;
    return at_ > begin;
  }
  // Checks the JSON number form and copies the characters unchanged, so 1.50e+3 is not rounded or
  // rewritten. Forms such as 01, 1. and .5 are refused.
  bool number(std::string* out) {
    const size_t begin = at_;
    take('-');
    if (take('0')) {
      if (peek('0') || (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9')) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      // One sign at most: '-' is tried only when there was no '+'.
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    out->append(text_.substr(begin, at_ - begin));
    return true;
  }
  // Nested members keep the order they were sent in, and repeated names are not checked here;
  // json_line_compact orders and checks the outermost ones only.
  bool object(int depth, std::string* out) {
    std::vector<std::pair<std::string, std::string>> list;
    if (!members(depth, &list)) return false;
    *out += '{';
    for (size_t i = 0; i < list.size(); i++) {
      if (i > 0) *out += ',';
      *out += list[i].second;
    }
    *out += '}';
    return true;
  }
  bool array(int depth, std::string* out) {
    // value() has already seen the bracket, so the result needs no test.
    take('[');
    *out += '[';
    skipSpace();
    if (take(']')) {
      *out += ']';
      return true;
    }
    while (true) {
      if (!value(depth + 1, out)) return false;
      skipSpace();
      if (take(']')) {
        *out += ']';
        return true;
      }
      if (!take(',')) return false;
      *out += ',';
      skipSpace();
    }
  }

  std::string_view text_;
  size_t at_;
};

}  // namespace

// Parses the body, assigns each member sent to its defined place, then writes them in the defined
// order. With members a and b, the line p:{ "b" : 2, "a":1 } becomes p:{"a":1,"b":2}. Defined
// members that were not sent are left out.
JsonBody json_line_compact(const std::string& line, std::initializer_list<std::string_view> members, std::string* out,
                           JsonMembers* read) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return JsonBody::kNotJson;
  CompactJson reader(line, colon + 1);
  reader.skipSpace();
  JsonMembers sent;
  if (!reader.members(0, &sent)) return JsonBody::kNotJson;
  reader.skipSpace();
  if (reader.at() != line.size()) return JsonBody::kNotJson;
  // Each member by its name as JSON reads it ("value" sent as "valu\u0065"), at its place in `members`.
  std::vector<const std::pair<std::string, std::string>*> placed(members.size(), nullptr);
  for (const auto& member : sent) {
    std::string name;
    // The reader has already checked the quotes and hex digits, so this fails just for a surrogate
    // without its partner.
    if (!json_unquote(member.first, &name)) return JsonBody::kRefused;
    size_t at = 0;
    for (std::string_view defined : members) {
      if (defined == name) break;
      at++;
    }
    // `at` equals the count when no defined name matched; testing that first keeps the index into
    // `placed` in range.
    if (at == members.size() || placed[at] != nullptr) return JsonBody::kRefused;
    // Points into `sent`, which must not change from here on.
    placed[at] = &member;
  }
  // `line` is not read after this, and `out` is assigned only at the end, so both may be the same
  // string.
  std::string text = line.substr(0, colon) + ":{";
  JsonMembers taken;
  size_t at = 0;
  for (std::string_view defined : members) {
    if (const auto* member = placed[at++]; member != nullptr) {
      // The member's bytes begin with its name as sent: the value follows the name's token and its colon.
      std::string value = member->second.substr(member->first.size() + 1);
      // `taken` also tells whether a member was written before, so it must grow only after this
      // test.
      if (!taken.empty()) text += ',';
      text += "\"" + std::string(defined) + "\":" + value;
      taken.emplace_back(std::string(defined), std::move(value));
    }
  }
  *out = text + "}";
  if (read != nullptr) *read = std::move(taken);
  return JsonBody::kRead;
}

std::string_view line_path(std::string_view argument) {
  // With none of these characters present the search gives npos, and substr returns the whole
  // argument.
  return argument.substr(0, argument.find_first_of(" \t{:"));
}

std::string printable_text(std::string_view text, size_t most) {
  std::string out;
  for (char c : text) {
    // Tested before a further byte is added, so the dots appear only when something is cut: with a
    // limit of 3, "abc" stays and "abcd" becomes "abc...".
    if (out.size() >= most) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}
