// Small text helpers shared by the node classes and the services, and a compact binary record format of named,
// tagged, nestable records with a payload scrambler. Callable from any thread but the audio thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Every occurrence of `search` replaced by `replacement`, left to right; a replacement is never searched again.
// `search` must not be empty (an empty one returns the text unchanged).
std::string ReplaceString(std::string subject, std::string search, std::string replacement);
int count(const std::string& text, char character);
// Parses an optional '-' and decimal digits up to `terminator`; returns the number of characters before the
// terminator and stores the value, or returns 0 (storing nothing) for any other form, for a '-' without digits
// and for a number outside the int range.
int tryParseInt(const char* text, int* result, char terminator);
// The text with each single quote written as '\'' so that it can stand inside a single-quoted shell word.
std::string escape_sh(const std::string& text);
// ---- Texts in the node JSON forms ----
// The text as the inside of a JSON string: '"', '\\' and control characters escaped, every other byte (UTF-8
// included) as it is.
std::string json_escape(const std::string& text);
// The text of a JSON string token (with its quotes). Reads the standard escapes (\uXXXX as UTF-8); a backslash
// before any other character, a lone one at the end and an unescaped '"' inside are kept as they stand, as texts
// written before escaping was used still read back. False when the token is not quoted or a \u escape is broken.
bool json_unquote(const std::string& token, std::string* text);
// Where the JSON string token that opens `text` at `begin` (a '"') ends: the position after its closing quote,
// the one followed by the end of the text, ',' or '}' (so an unescaped quote inside does not end it early);
// npos when there is none.
size_t json_string_end(const std::string& text, size_t begin);
// How a command line's body reads as JSON (json_line_compact).
enum class JsonBody {
  kRead,     // one JSON object of members the command defines, each once
  kNotJson,  // no JSON object (one that does not close, text after it, nesting deeper than 32, bad tokens)
  kRefused,  // one JSON object, but with a member the command does not define, or a member twice
};
// The members of a body as JSON reads them: each name as its text, each value as its bytes without whitespace
// outside strings.
using JsonMembers = std::vector<std::pair<std::string, std::string>>;
// A command line PATH:BODY whose BODY is one JSON object written as JSON allows (whitespace between tokens, the
// members in any order), in the unit's own byte form: no whitespace outside strings, the members in the order of
// `members` (the ones the command defines), each name written plainly; every string, number and literal keeps its
// bytes as sent. PATH is everything before the line's first ':'. `out` (and `read`, when given: the members in
// that order) are stored only for kRead: a body that is read whole but names a member `members` does not hold,
// or one member twice, is kRefused (which of two is meant is anyone's guess, and a member nobody reads would be
// dropped unseen); kNotJson leaves the line to the unit's own rules (texts written before escaping may hold a bare
// double quote).
JsonBody json_line_compact(const std::string& line, std::initializer_list<std::string_view> members, std::string* out,
                           JsonMembers* read = nullptr);
// The path of a command line's argument as a log shows it: up to its first blank, '{' or ':', whichever comes
// first (what follows may be a secret written in a form the unit did not read).
std::string_view line_path(std::string_view argument);
// The text as one log line may show it: printable ASCII, any other byte as '?', at most `most` bytes and "..."
// after them.
std::string printable_text(std::string_view text, size_t most);
// Whether the text is well-formed UTF-8: no stray continuation byte, no truncated sequence, no overlong form, no
// surrogate and nothing above U+10FFFF. Texts that fail would make every JSON form that carries them unreadable.
bool valid_utf8(std::string_view text);

// False for infinities and NaNs.
bool valid_float(float value);

// ---- Record format ----
struct SERIALIZATION_DATA {
  uint8_t* record = nullptr;   // start of the record
  uint8_t* payload = nullptr;  // start of its payload
  uint8_t* next = nullptr;     // first free position after the record (rounded to 4)
  const char* name = nullptr;  // the record's name inside the buffer
  SERIALIZATION_DATA* parent = nullptr;
  int tag = 0;
  int length = 0;  // record length: start to end of payload
  int payload_length = 0;
};

bool serialize(uint8_t* buffer, const char* name, const void* payload, int length, int tag,
               SERIALIZATION_DATA* descriptor);
bool serialize_internal(SERIALIZATION_DATA* parent, const char* name, const void* payload, int length, int tag,
                        SERIALIZATION_DATA* descriptor);
bool deserialize(uint8_t* buffer, SERIALIZATION_DATA* descriptor);
bool deserialize_internal(SERIALIZATION_DATA* parent, SERIALIZATION_DATA* descriptor);
bool deserialize_next(SERIALIZATION_DATA* descriptor);
bool serialization_check(const SERIALIZATION_DATA* descriptor, const char* name, int tag);
// Scrambles the payload in place with a 32-byte key; applying it twice restores the payload.
bool serialize_encrypt(SERIALIZATION_DATA* descriptor, const uint8_t* key);
bool serialize_decrypt(SERIALIZATION_DATA* descriptor, const uint8_t* key);
