/*
 * Checks the text, number, JSON line and record helpers with fixed inputs, and keeps no state
 * between tests. The text and number tests compare plain return values, and the parsing tests also
 * look at what happens to the output argument. The record tests write into a local buffer, where
 * the descriptor's pointers also lead, and most then read the same bytes back through a second
 * descriptor. Those buffers must therefore outlive the descriptors.
 */
#include "zuro/Utils.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/support/TestSupport.h"

// Doubling the backslashes and halving them again must give back the same path. An empty
// replacement deletes each match, here all three quotes.
TEST(TextUtils, ReplaceString) {
  std::string path = "root\\sys\\_name";
  std::string doubled = ReplaceString(path, "\\", "\\\\");
  EXPECT_EQ(doubled, "root\\\\sys\\\\_name");
  EXPECT_EQ(ReplaceString(doubled, "\\\\", "\\"), path);
  EXPECT_EQ(ReplaceString("aaa", "a", "aa"), "aaaaaa");  // replacements are not searched again
  EXPECT_EQ(ReplaceString("\"na\"me\"", "\"", ""), "name");
}

TEST(TextUtils, Count) {
  EXPECT_EQ(count("", 'a'), 0);
  EXPECT_EQ(count("a\\b\\c", '\\'), 2);
}

// Success needs the terminator right after the digits: "12" without its comma fails although the
// number is whole. A lone minus, a leading plus and a number outside the int range fail too.
TEST(TextUtils, TryParseInt) {
  struct Case {
    const char* text;
    char terminator;
    // Characters before the terminator, sign included, so "-7]" gives 2; 0 means failure.
    int returned;
    // On failure this is the 99 set before the call, which shows that the output was left
    // untouched.
    int value;
  } cases[] = {
      {"12,", ',', 2, 12},
      {"-7]", ']', 2, -7},
      {"1a,", ',', 0, 99},
      {"0]", ']', 1, 0},
      {"-,", ',', 0, 99},
      {"", ',', 0, 99},
      {",", ',', 0, 99},
      {"12", ',', 0, 99},
      {"99999999999,", ',', 0, 99},
      {"2147483647,", ',', 10, 2147483647},
      {"-2147483648]", ']', 11, -2147483647 - 1},
      {"+5,", ',', 0, 99},
  };
  for (const auto& c : cases) {
    int value = 99;
    EXPECT_EQ(tryParseInt(c.text, &value, c.terminator), c.returned) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// A single quote becomes four characters: close the quoting, an escaped quote, open it again. So
// a'b grows from 3 to 6. No outer quotes are added, so the result only fits inside single quotes.
TEST(TextUtils, EscapeForShell) {
  EXPECT_EQ(escape_sh("a'b"), "a'\\''b");
  EXPECT_EQ(escape_sh("a'b").size(), 6u);
  EXPECT_EQ(escape_sh("plain"), "plain");
}

// Zero and the smallest denormal must pass, so a check for normal numbers would be too strict
// here.
TEST(TextUtils, ValidFloat) {
  EXPECT_FALSE(valid_float(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(valid_float(-std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(valid_float(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(valid_float(-std::numeric_limits<float>::signaling_NaN()));
  EXPECT_TRUE(valid_float(std::numeric_limits<float>::max()));
  EXPECT_TRUE(valid_float(0.0f));
  EXPECT_TRUE(valid_float(std::numeric_limits<float>::denorm_min()));
}

// The compact form of a command line: the unit's own form comes back byte for byte; others are put in it; a body
// that is no JSON object is left to the unit's own rules; one with a member the command does not define, or a
// member twice, is refused.
TEST(JsonLineCompact, PutsALineInTheUnitsOwnForm) {
  const struct Case {
    std::string line;
    JsonBody read;
    std::string out;
  } cases[] = {
      {R"(root\x:{"value":"a","save":"save"})", JsonBody::kRead, R"(root\x:{"value":"a","save":"save"})"},
      {R"(root\x:{ "save" : "save" , "value" : "a b" })", JsonBody::kRead, R"(root\x:{"value":"a b","save":"save"})"},
      {R"(root\x:{"valu\u0065": -1.5e3})", JsonBody::kRead, R"(root\x:{"value":-1.5e3})"},
      {R"(root\x:{"value":"q\"}\\","index":2,"new":[1, {"a" :null}],"chunk":-1})", JsonBody::kRead,
       R"(root\x:{"index":2,"chunk":-1,"value":"q\"}\\","new":[1,{"a":null}]})"},
      {R"(root\x:{})", JsonBody::kRead, R"(root\x:{})"},
      // Left to the unit's own rules.
      {R"(root\x:{"value":"Greenback 12""})", JsonBody::kNotJson, ""},
      {R"(root\x:{"value":01})", JsonBody::kNotJson, ""},
      {R"(root\x:{"value":.5})", JsonBody::kNotJson, ""},
      {R"(root\x:{"value":"a"} x)", JsonBody::kNotJson, ""},
      {R"(root\x:{"value":"a")", JsonBody::kNotJson, ""},
      {"root\\x:{\"value\":\"a\x01\"}", JsonBody::kNotJson, ""},
      {R"(root\x:{"value":"\q"})", JsonBody::kNotJson, ""},
      {R"(root\x)", JsonBody::kNotJson, ""},
      {"root\\x:{\"value\":" + std::string(40, '[') + std::string(40, ']') + "}", JsonBody::kNotJson, ""},
      // Read whole, but not as the command defines its members.
      {R"(root\x:{"value":"a","value":"b"})", JsonBody::kRefused, ""},
      {R"(root\x:{"value":"a","valu\u0065":"b"})", JsonBody::kRefused, ""},
      {R"(root\x:{"value":"a","user":"me"})", JsonBody::kRefused, ""},
      {R"(root\x:{"Save":"save","value":"a"})", JsonBody::kRefused, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The order of this list is the order of the output: "save" before "value" in the input comes
    // out after it.
    EXPECT_EQ(json_line_compact(c.line, {"index", "chunk", "size", "value", "save", "new"}, &out), c.read) << c.line;
    // The output text is checked only for lines that were read; the other results promise nothing
    // about it here.
    if (c.read == JsonBody::kRead) {
      EXPECT_EQ(out, c.out) << c.line;
    }
  }
  std::string out;
  JsonMembers members;
  // One name is the start of the other, so a match on the prefix alone would mix them up. The
  // members come back in list order too, with their values as text.
  ASSERT_EQ(json_line_compact(R"(root\x:{"index2":1, "index":0})", {"index", "index2"}, &out, &members),
            JsonBody::kRead);
  EXPECT_EQ(out, R"(root\x:{"index":0,"index2":1})");
  EXPECT_EQ(members, (JsonMembers{{"index", "0"}, {"index2", "1"}}));
}

// The payload starts at 16 and its 5 bytes end at 21, which is the record's length and is stored
// from byte 0. The next record starts at 24, leaving three bytes of padding. The number 3 lands in
// byte 4, and a reader must match both it and the name.
TEST(Records, LayoutOfASimpleRecord) {
  alignas(4) uint8_t buf[64] = {};
  SERIALIZATION_DATA d;
  ASSERT_TRUE(serialize(buf, "abcd", "12345", 5, 3, &d));
  EXPECT_EQ(d.length, 21);
  EXPECT_EQ(d.payload - buf, 16);
  EXPECT_EQ(d.next - buf, 24);
  EXPECT_EQ(buf[0], 21);
  EXPECT_EQ(buf[4], 3);
  EXPECT_EQ(std::memcmp(buf + 16, "12345", 5), 0);

  SERIALIZATION_DATA r;
  ASSERT_TRUE(deserialize(buf, &r));
  EXPECT_TRUE(serialization_check(&r, "abcd", 3));
  EXPECT_FALSE(serialization_check(&r, "abcd", 4));
  EXPECT_FALSE(serialization_check(nullptr, "abcd", 3));
  EXPECT_EQ(r.payload_length, 5);
}

// The writer cuts the 30-character name to 23 and still lays out a record, but the reader refuses
// a name of that length. One of 19 passes.
TEST(Records, LongNamesAreCutAndRefusedByReaders) {
  alignas(4) uint8_t buf[128] = {};
  SERIALIZATION_DATA d, r;
  serialize(buf, "abcdefghijklmnopqrstuvwxyz0123", "x", 1, 1, &d);
  EXPECT_EQ(d.payload - buf, 32);
  EXPECT_EQ(std::strlen(d.name), 23u);
  EXPECT_FALSE(deserialize(buf, &r));
  serialize(buf, "abcdefghijklmnopqrs", "x", 1, 1, &d);  // 19 characters
  EXPECT_TRUE(deserialize(buf, &r));
  EXPECT_FALSE(deserialize(nullptr, &r));
  uint8_t tiny[16] = {11, 0, 0, 0};
  EXPECT_FALSE(deserialize(tiny, &r));
}

TEST(Records, NestingUpdatesEveryParent) {
  alignas(4) uint8_t buf[256] = {};
  SERIALIZATION_DATA top, mid, leaf1, leaf2;
  serialize(buf, "top", nullptr, 0, 1, &top);
  // The leaves go into mid after mid was placed in top, so the lengths already written must grow
  // with each one.
  serialize_internal(&top, "mid", nullptr, 0, 2, &mid);
  serialize_internal(&mid, "a", "AAAA", 4, 3, &leaf1);
  serialize_internal(&mid, "b", "BB", 2, 4, &leaf2);

  SERIALIZATION_DATA r_top, r_mid, r_leaf;
  ASSERT_TRUE(deserialize(buf, &r_top));
  // The length in the buffer has to agree with the writer's descriptor after all children are
  // added.
  EXPECT_EQ(r_top.length, top.length);
  ASSERT_TRUE(deserialize_internal(&r_top, &r_mid));
  EXPECT_TRUE(serialization_check(&r_mid, "mid", 2));
  ASSERT_TRUE(deserialize_internal(&r_mid, &r_leaf));
  EXPECT_TRUE(serialization_check(&r_leaf, "a", 3));
  // Moves the same descriptor on from "a" to its sibling "b".
  ASSERT_TRUE(deserialize_next(&r_leaf));
  EXPECT_TRUE(serialization_check(&r_leaf, "b", 4));
  EXPECT_EQ(std::memcmp(r_leaf.payload, "BB", 2), 0);
  EXPECT_FALSE(deserialize_next(&r_leaf));  // end of the parent's payload
}

TEST(Records, ScramblerIsItsOwnInverse) {
  alignas(4) uint8_t buf[128] = {};
  uint8_t key[32];
  // The largest value is 31 * 7 + 1 = 218, so no key byte wraps and all differ.
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const char payload[] = "the payload of a record, longer than the key itself";
  SERIALIZATION_DATA d;
  serialize(buf, "p", payload, sizeof payload, 0, &d);
  serialize_encrypt(&d, key);
  // Without this check a scrambler that did nothing would pass the round trip below.
  EXPECT_NE(std::memcmp(d.payload, payload, sizeof payload), 0);
  serialize_decrypt(&d, key);
  EXPECT_EQ(std::memcmp(d.payload, payload, sizeof payload), 0);
}
