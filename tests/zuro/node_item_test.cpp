/*
 * Checks text items, password items and links to other nodes. The text tests cover which quoted
 * input is accepted and when the time stamp moves; the password test looks for the secret in the
 * JSON of three detail levels. The link test builds a small tree, publishes its anchors and steps
 * a link through the linkable nodes under app, so the tree has to outlive the link.
 */
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeItem.h"
#include "zuro/TreeAnchors.h"

TEST(NodeItem, FromStringTable) {
  struct Case {
    std::string text;
    bool result;
    std::string value;
  } cases[] = {
      {"\"\"", true, ""},
      {"\"a\"", true, "a"},
      {"a", false, "old"},
      {"\"", false, "old"},
      {"", false, "old"},
      {" \"x\"", false, "old"},
      {"\"x\",\"save\":\"save\"", true, "x\",\"save\":\"save"},
      {"\"old\"", false, "old"},
      {"\"line\nbreak\"", false, "old"},
      {"\"tab\there\"", false, "old"},
      {"\"caf\xc3\xa9\"", true, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    NodeItem item(nullptr, "alias", "Alias", "old", "string");
    // Only the outer pair of quotes is removed, so inner quotes stay in the value. False means
    // either refused text, such as a lone quote or a control character, or text equal to the
    // current "old".
    EXPECT_EQ(item.fromString(c.text), c.result) << c.text;
    EXPECT_EQ(item.toString(), c.value) << c.text;
  }
}

TEST(NodeItem, SetValueStampsOnlyOnChange) {
  NodeItem item(nullptr, "alias", "Alias", "abc", "string");
  int64_t t = item.getTime();
  EXPECT_FALSE(item.setValue("abc"));
  EXPECT_EQ(item.getTime(), t);
  EXPECT_TRUE(item.setValue("def"));
  // The comparison is strict: a change has to advance the stamp even when it comes right after
  // construction.
  EXPECT_GT(item.getTime(), t);
  item.reset();
  EXPECT_EQ(item.getValue(), "abc");
  EXPECT_TRUE(item.isType("string"));
  EXPECT_FALSE(item.isType("strin"));
  // Code may set any text on an item that is not stored.
  EXPECT_TRUE(item.setValue(std::string(100, 'x')));
}

TEST(NodeItem, PasswordNeverInJson) {
  NodePassword pwd(nullptr, "pwd", "Password", "hunter2", "string");
  pwd.setValue("correct horse");
  for (auto level : {DESC_VALUE, DESC_STYLE, DESC_FULL}) {
    std::string line = pwd.getJSON(level);
    // The default is searched for as well as the current value, since a description can carry it
    // as "def".
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_NE(line.find("\"value\":\"\""), std::string::npos) << line;
  }
  // toString() still gives the real text, so its result must not go where the JSON goes.
  EXPECT_EQ(pwd.toString(), "correct horse");
  EXPECT_EQ(pwd.getValue(), "");
}

namespace {
struct LinkTree {
  // Declared first because the other folders take the address of their parent; members are
  // destroyed in reverse order, so children go before their parents.
  TestFolder root{nullptr, "root", "Root"};
  TestFolder app{&root, "app", "App"};
  TestFolder sys{&root, "sys", "Sys"};
  TestFolder delay{&app, "delay", "Delay"};
  TestFolder time{&delay, "time", "Time"};
  TestFolder fb{&delay, "fb", "Feedback"};
  TestFolder vol{&app, "vol", "Volume"};
  // Linkable but under sys, so a link must neither step to it nor resolve to it.
  TestFolder hidden{&sys, "x", "X"};
  LinkTree() {
    time.setLinkable(true);
    fb.setLinkable(true);
    vol.setLinkable(true);
    hidden.setLinkable(true);
    tree_anchors::publish(&root, &app, &sys);
  }
  // The body runs before the members are destroyed, so the published pointers are cleared while
  // the folders still exist.
  ~LinkTree() { tree_anchors::publish(nullptr, nullptr, nullptr); }
};
}  // namespace

TEST(NodeItem, LinkSteppingAndDisplay) {
  LinkTree t;
  NodeLink link(&t.sys, "lnk", "Link", "");
  EXPECT_EQ(link.getLinkedNode(), nullptr);
  EXPECT_EQ(link.toString(), "");
  link.edit(false);
  EXPECT_EQ(link.getValue(), "");
  // Linkable nodes under app in byte order of their paths: delay\fb, delay\time, vol.
  link.edit(true);
  // Four backslashes in this literal are two in the value: separators are stored doubled, so the
  // JSON line below carries the value unchanged.
  EXPECT_EQ(link.getValue(), "root\\\\app\\\\delay\\\\fb");
  EXPECT_EQ(link.getLinkedNode(), &t.fb);
  EXPECT_EQ(link.toString(), "Delay\\Feedback");
  EXPECT_EQ(link.getJSON(DESC_VALUE), "root\\sys\\lnk:{\"value\":\"root\\\\app\\\\delay\\\\fb\"}");
  link.edit(true);
  link.edit(true);
  EXPECT_EQ(link.getLinkedNode(), &t.vol);
  EXPECT_EQ(link.toString(), "Volume");
  link.edit(true);  // stays on the last
  EXPECT_EQ(link.getLinkedNode(), &t.vol);
  link.setValue("root\\\\app\\\\delay\\\\fb");
  // Stepping back from the first linkable node clears the link, so the empty value acts as the
  // position before the first.
  link.edit(false);
  EXPECT_EQ(link.getValue(), "");
  link.setValue("root\\app\\delay\\time");  // single backslashes still resolve
  EXPECT_EQ(link.getLinkedNode(), &t.time);
  link.setValue("root\\\\sys\\\\x");  // outside app
  EXPECT_EQ(link.getLinkedNode(), nullptr);
  EXPECT_EQ(link.getDescription(), ",\"item_type\":\"link\",\"def\":\"\"");
}
