// The JSON lines of every node type at each description level, the subtree walk, style and parsing.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
// The enum node gets these three names as its options, and its full line lists them in this order.
const char* kModes[] = {"one", "two", "three"};
}

// Each row gives one node's line at three levels. The value and style levels differ only once a
// node has a style key, so just the on/off row has a longer style line. The full level adds
// description, type, default and the keys of the node's own type. Floats are written with six
// decimals, so 50 reads 50.000000.
TEST(NodeText, JsonLinesPerTypeAndLevel) {
  TestFolder root(nullptr, "root", "Root");
  TestFolder app(&root, "app", "App");
  TestFolder chorus(&app, "chorus", "Chorus");
  NodeFloat mix(&chorus, "mix", "Dry-Wet", 0, 100, 50, "%", 0.5f, false);
  // Only a linkable node writes "link" in its full line: mix has it, freq does not.
  mix.setLinkable(true);
  // The last argument comes out as "dec":1, and true before it as "inv":1. The mix node leaves the
  // last argument out, and its line has no "dec" key at all.
  NodeFloat freq(&chorus, "freq", "Freq", 20, 2000, 440, "Hz", 0.2f, true, 1);
  NodeItem alias(&chorus, "alias", "Alias", "abc", "string");
  NodeItem folder(&chorus, "grp", "Group", "", "vfolder");
  // A password's line shows an empty text for both value and default at every level, though the
  // node holds one.
  NodePassword pwd(&chorus, "pwd", "Password", "s3cret", "string");
  NodeEnum mode(&chorus, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "two");
  // Built without an id, the node takes "on_off" as the last part of its path.
  NodeOnOff onoff(&chorus, "Enable", "ON");
  // Hiding first is needed: showing a node that was never hidden adds no key. After hide and show,
  // the key stays as visible:true, which the style and full rows expect.
  onoff.setStyleVisible(false);
  onoff.setStyleVisible(true);

  struct Case {
    Node* node;
    std::string value, style, full;
  } cases[] = {
      {&mix, "root\\app\\chorus\\mix:{\"value\":50.000000}", "root\\app\\chorus\\mix:{\"value\":50.000000}",
       "root\\app\\chorus\\mix:{\"desc\":\"Dry-Wet\",\"value\":50.000000,\"type\":\"float\",\"link\":true,"
       "\"min\":0.000000,\"max\":100.000000,\"def\":50.000000,\"unit\":\"%\",\"shape\":0.500000,\"inv\":0}"},
      {&freq, "root\\app\\chorus\\freq:{\"value\":440.000000}", "root\\app\\chorus\\freq:{\"value\":440.000000}",
       "root\\app\\chorus\\freq:{\"desc\":\"Freq\",\"value\":440.000000,\"type\":\"float\",\"min\":20.000000,"
       "\"max\":2000.000000,\"def\":440.000000,\"unit\":\"Hz\",\"shape\":0.200000,\"inv\":1,\"dec\":1}"},
      {&alias, "root\\app\\chorus\\alias:{\"value\":\"abc\"}", "root\\app\\chorus\\alias:{\"value\":\"abc\"}",
       "root\\app\\chorus\\alias:{\"desc\":\"Alias\",\"value\":\"abc\",\"type\":\"item\",\"item_type\":\"string\","
       "\"def\":\"abc\"}"},
      {&folder, "root\\app\\chorus\\grp:{\"value\":\"\"}", "root\\app\\chorus\\grp:{\"value\":\"\"}",
       "root\\app\\chorus\\grp:{\"desc\":\"Group\",\"value\":\"\",\"type\":\"item\",\"item_type\":\"vfolder\","
       "\"def\":\"\"}"},
      {&pwd, "root\\app\\chorus\\pwd:{\"value\":\"\"}", "root\\app\\chorus\\pwd:{\"value\":\"\"}",
       "root\\app\\chorus\\pwd:{\"desc\":\"Password\",\"value\":\"\",\"type\":\"item\",\"item_type\":\"string\","
       "\"def\":\"\"}"},
      {&mode, "root\\app\\chorus\\mode:{\"value\":\"two\"}", "root\\app\\chorus\\mode:{\"value\":\"two\"}",
       "root\\app\\chorus\\mode:{\"desc\":\"Mode\",\"value\":\"two\",\"type\":\"enum\",\"def\":\"two\","
       "\"options\":[\"one\",\"two\",\"three\"]}"},
      {&onoff, "root\\app\\chorus\\on_off:{\"value\":\"ON\"}",
       "root\\app\\chorus\\on_off:{\"value\":\"ON\",\"style\":\"visible:true;\"}",
       "root\\app\\chorus\\on_off:{\"desc\":\"Enable\",\"value\":\"ON\",\"type\":\"enum\","
       "\"style\":\"visible:true;\",\"def\":\"ON\",\"options\":[\"ON\",\"OFF\"]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node->getJSON(DESC_VALUE), c.value);
    EXPECT_EQ(c.node->getJSON(DESC_STYLE), c.style);
    EXPECT_EQ(c.node->getJSON(DESC_FULL), c.full);
    // A level outside the three named ones, here 7, gives the full line.
    EXPECT_EQ(c.node->getJSON(static_cast<DescriptionLevel>(7)), c.full);
  }
  // The text stays readable inside the program through toString, while the walk over the whole
  // tree below must not contain it in any line.
  EXPECT_EQ(pwd.toString(), "s3cret");
  std::string all = root.getJSON(DESC_FULL, true);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

TEST(NodeText, StyleKeysAndSetters) {
  TestFolder block(nullptr, "blk");
  EXPECT_EQ(block.getStyleProperties(), "");
  // The style time starts equal to the value time, which the later check against t0 relies on. A
  // setter that changes nothing must leave it alone, since readers use it to find changed nodes.
  int64_t t0 = block.getStyleTime();
  block.setStyleVisible(true);  // never hidden: nothing added
  block.setStyleColor(0);       // already 0: nothing added
  block.setStyleMode("");
  EXPECT_EQ(block.getStyleProperties(), "");
  EXPECT_EQ(block.getStyleTime(), t0);
  block.setStyleColor(0xFF0000);
  block.setStyleCategory("Drive");
  block.setStyleImg("amp");
  block.setStyleMode("mini");
  // The text starts with a comma because it is appended inside a JSON object that already has a
  // member. The keys come out ordered by name, not by call: the colour was set before the
  // category, yet cat stands first.
  EXPECT_EQ(block.getStyleProperties(), ",\"style\":\"cat:Drive;color:#FF0000;img:amp;mode:mini;\"");
  EXPECT_EQ(block.getStyleColor(), 0xFF0000);
  EXPECT_GT(block.getStyleTime(), t0);
  int64_t value_time = block.getTime();
  EXPECT_EQ(value_time, t0);  // style setters never touch the value time
  int64_t t1 = block.getStyleTime();
  block.setStyleMode("mini");
  EXPECT_EQ(block.getStyleTime(), t1);
  block.setStyleMode("");  // present key: stored as an empty value
  EXPECT_EQ(block.getStyleProperties(), ",\"style\":\"cat:Drive;color:#FF0000;img:amp;mode:;\"");
  // Only the low 24 bits are kept: 0x1234ABCD loses its top byte 0x12 and reads back as 0x34ABCD.
  block.setStyleColor(0x1234ABCD);
  EXPECT_EQ(block.getStyleColor(), 0x34ABCD);
}

// The walk goes level by level: root, then its children a and b, then a1 below a. Lines are joined
// by CR LF, with none after the last.
TEST(NodeText, SubtreeWalk) {
  TestFolder root(nullptr, "root");
  TestFolder a(&root, "a");
  TestFolder b(&root, "b");
  TestFolder a1(&a, "a1");
  EXPECT_EQ(
      root.getJSON(DESC_VALUE, true),
      "root:{\"value\":\"\"}\r\nroot\\a:{\"value\":\"\"}\r\nroot\\b:{\"value\":\"\"}\r\nroot\\a\\a1:{\"value\":\"\"}");
  // The walk resumes behind the given node. As b comes before a1 in level order, a1 is the one
  // line left; a depth-first walk would leave nothing here.
  EXPECT_EQ(root.getJSON_after(DESC_VALUE, true, &b), "root\\a\\a1:{\"value\":\"\"}");
  TestFolder stranger(nullptr, "x");
  // A resume node that is not in the subtree gives an empty text, not a restart from the top.
  EXPECT_EQ(root.getJSON_after(DESC_VALUE, true, &stranger), "");
  // Taken after all nodes are built and before b gets its style, so that b alone counts as changed
  // since then.
  int64_t since = tree_time_now();
  EXPECT_EQ(root.getJSON_after(DESC_STYLE, true, nullptr, true, since, true), "");
  // Asked from the root, the time filter drops a1 as unchanged; asked at a1 itself, the same
  // filter still returns its line, with or without the subtree flag.
  EXPECT_EQ(a1.getJSON_after(DESC_STYLE, true, nullptr, true, since, true), "root\\a\\a1:{\"value\":\"\"}");
  EXPECT_EQ(a1.getJSON_after(DESC_STYLE, false, nullptr, true, since, false), "root\\a\\a1:{\"value\":\"\"}");
  b.setStyleImg("x");  // a style change counts for readers
  EXPECT_EQ(root.getJSON_after(DESC_STYLE, true, nullptr, true, since, true),
            "root\\b:{\"value\":\"\",\"style\":\"img:x;\"}");
}

// The value comes back as raw text, with its quotes, escapes and leading space untouched; decoding
// is left to a later step. A brace inside quotes does not end it, a missing closing brace takes
// the rest of the line, and a line without a "value" key still gives its path.
TEST(NodeText, SplitAndParsePathValue) {
  struct Case {
    std::string line, path, value;
  } cases[] = {
      // The members after the value come with it, up to the closing brace: a preset is saved by its "save".
      {"root\\x:{\"value\":\"abc\",\"save\":\"save\"}", "root\\x", "\"abc\",\"save\":\"save\""},
      {"root\\x:{\"value\":\"a\\\"}\",\"save\":\"save\"}", "root\\x", "\"a\\\"}\",\"save\":\"save\""},
      {"root\\x:{\"value\":12.5,\"k\":\"}\"}", "root\\x", "12.5,\"k\":\"}\""},
      {"no brace here", "", ""},
      {"root\\x:{\"value\":12.5", "root\\x", "12.5"},
      {"root\\x:{\"other\":1}", "root\\x", ""},
      {"root\\x:{\"value\": 5}", "root\\x", " 5"},
      {"root\\x:{\"value\":\"a}b\"}", "root\\x", "\"a}b\""},
      {"root\\x:{\"value\":\"a\\\",\\\\\"}", "root\\x", "\"a\\\",\\\\\""},
      // Written before escaping: an unescaped quote inside still belongs to the text.
      {"root\\x:{\"value\":\"say \"hi\" now\"}", "root\\x", "\"say \"hi\" now\""},
  };
  for (const auto& c : cases) {
    auto [path, value] = Node::parsePathValue(c.line);
    EXPECT_EQ(path, c.path) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
  EXPECT_EQ(Node::splitString("a<b>c", "<", ">"), std::make_pair(std::string("a"), std::string("b")));
  EXPECT_EQ(Node::splitString("a<b", "<", ">"), std::make_pair(std::string("a"), std::string("b")));
  // A closing mark ahead of the opening one belongs to the first part: "a>b<c" splits at "<", and
  // with no ">" after it the second part runs to the end.
  EXPECT_EQ(Node::splitString("a>b<c", "<", ">"), std::make_pair(std::string("a>b"), std::string("c")));
}

// The result tells whether a value was applied, so an unchanged value counts as false. The rows
// share one tree and depend on their order: 75 is accepted once and refused when repeated. Numbers
// out of range are refused, not clamped: after 150 and -1 the level is still 75.
TEST(NodeText, ParseJsonAppliesAndRefuses) {
  TestFolder root(nullptr, "root");
  TestFolder sys(&root, "sys");
  NodeItem name(&sys, "_name", "Name", "unit", "system");
  NodeFloat level(&sys, "lvl", "Level", 0, 100, 50, "%", 0.5f, false);
  NodeItem alias(&sys, "alias", "Alias", "a", "string");
  struct Case {
    std::string line;
    bool result;
  } cases[] = {
      {"root\\sys\\_name:{\"value\":\"hacked\"}", false},  // read-only id
      {"root\\sys\\lvl:{\"value\":75}", true},
      {"root\\sys\\lvl:{\"value\":75}", false},  // unchanged
      {"root\\sys\\lvl:{\"value\":nan}", false},
      {"root\\sys\\lvl:{\"value\":inf}", false},
      {"root\\sys\\lvl:{\"value\":1e40}", false},
      {"root\\sys\\lvl:{\"value\":150}", false},
      {"root\\sys\\lvl:{\"value\":-1}", false},
      {"root\\sys\\missing:{\"value\":1}", false},
      {"garbage", false},
      {"root\\sys\\alias:{\"value\":x}", false},
      {"root\\sys\\alias:{\"value\":\"b\nroot\\sys\\lvl:{\"value\":1}\"}", false},  // embedded line break
      {"root\\sys\\alias:{\"value\":\"b\"}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(root.parseJSON(c.line), c.result) << c.line;
  EXPECT_EQ(name.toString(), "unit");
  EXPECT_EQ(level.getValue(), 75.0f);
  EXPECT_EQ(alias.toString(), "b");
  // Round trip: every value line of the tree applied to a copy with other values.
  level.setValue(12.5f);
  std::string line = level.getJSON(DESC_VALUE);
  // The value must differ before the line is applied, or parseJSON would return false for an
  // unchanged one. 12.5 is exact in binary and in six decimals, so comparing for equality holds.
  level.setValue(0);
  EXPECT_TRUE(root.parseJSON(line));
  EXPECT_EQ(level.getValue(), 12.5f);
}

// Texts holding '"' or '\' (which clients can write) are escaped in every JSON form, so that a client's JSON reader
// gets the text back and a crafted text cannot add keys; what a client writes in JSON comes back as the same text.
TEST(NodeText, TextsRoundTripThroughTheJsonForms) {
  TestFolder root(nullptr, "root", "Root");
  // The description holds a quote and a backslash too, since it needs the same escaping as a
  // value; the end of the test reads it back.
  TestFolder sys(&root, "sys", "System \"main\" \\ folder");
  NodeItem alias(&sys, "alias", "Alias", "", "string");
  NodeItem other(&sys, "other", "Other", "", "string");
  // Each text differs from the one before it, as setValue must report a change. The last one holds
  // a real backslash before u0041 and must come back as those characters, not as the letter A.
  const std::string texts[] = {
      "plain text",
      "quote\"inside",
      "back\\slash and \\\\ two",
      "x\",\"type\":\"evil",
      "brace} and {",
      "trailing\\",
      "\xC3\xBC\xE2\x9C\x93 bytes as they are",
      "\\u0041 not an escape",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(alias.setValue(text));
    for (DescriptionLevel level : {DESC_VALUE, DESC_STYLE, DESC_FULL}) {
      std::string line = alias.getJSON(level);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      ASSERT_EQ(line.rfind("root\\sys\\alias:{", 0), 0u) << line;
      // The body starts at the brace after the path's colon. With exceptions turned off, broken
      // JSON gives a discarded value, which the next check reports together with the line.
      nlohmann::json body = nlohmann::json::parse(line.substr(line.find(":{") + 1), nullptr, false);
      ASSERT_FALSE(body.is_discarded()) << line;
      EXPECT_EQ(body["value"], text) << line;
      // Written without escaping, the text x","type":"evil would put a "type" key into the value
      // line, where none belongs.
      EXPECT_EQ(body.contains("type"), level == DESC_FULL) << line;
      if (level == DESC_FULL) {
        EXPECT_EQ(body["type"], "item") << line;
      }
    }
    // The value line a client would send back, and the line the unit wrote, both set the same text.
    EXPECT_TRUE(root.parseJSON("root\\sys\\other:{\"value\":" + nlohmann::json(text).dump() + "}")) << text;
    EXPECT_EQ(other.toString(), text);
    // Emptied so that the second way of writing the same text is again a change; otherwise
    // parseJSON would return false.
    other.setValue("");
    std::string line = alias.getJSON(DESC_VALUE);
    EXPECT_TRUE(root.parseJSON(ReplaceString(line, "\\alias:", "\\other:"))) << line;
    EXPECT_EQ(other.toString(), text);
    other.setValue("");
  }
  // The path "root\sys:" is 9 characters long, so the JSON object starts at index 9.
  nlohmann::json folder = nlohmann::json::parse(sys.getJSON(DESC_FULL).substr(9), nullptr, false);
  EXPECT_EQ(folder["desc"], "System \"main\" \\ folder");
  // Ordinary text is written byte for byte as before.
  alias.setValue("Clean Amp 2");
  EXPECT_EQ(alias.getJSON(DESC_VALUE), "root\\sys\\alias:{\"value\":\"Clean Amp 2\"}");
  // A broken \u escape and an escaped control character are refused.
  EXPECT_FALSE(root.parseJSON("root\\sys\\alias:{\"value\":\"a\\u12\"}"));
  EXPECT_FALSE(root.parseJSON("root\\sys\\alias:{\"value\":\"a\\nb\"}"));
  // Both refused lines must leave the earlier text whole, with no part of the new one taken over.
  EXPECT_EQ(alias.toString(), "Clean Amp 2");
}
