/*
 * Checks how an enum node picks an option through stepping, text input, index, reset and direct
 * setting. A callback adds to a global count, so a case can judge both the option reached and how
 * often the node notified. That count is shared by the tests and has to be zeroed before the
 * operation under test.
 */
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeEnum.h"

namespace {
const char* kOpts[] = {"one", "two", "three"};
int g_calls = 0;
void counted(Node*) {
  g_calls++;
}

struct Counted {
  NodeEnum node;
  explicit Counted(const std::string& def) : node(nullptr, "mode", "Mode", {kOpts[0], kOpts[1], kOpts[2]}, def) {
    // Zeroed once node is built, so the count holds what the test's own operation causes and
    // nothing left from the row before.
    g_calls = 0;
    node.setOnChange(counted);
  }
};
}  // namespace

TEST(NodeEnum, DefaultNotAnOption) {
  LogCapture log;
  Counted c("four");
  EXPECT_EQ(c.node.getValue(), "");
  EXPECT_EQ(c.node.getIndex(), -1);
  c.node.reset();
  EXPECT_TRUE(log.contains("W (Node Enum): Value Not found\n"));
  EXPECT_EQ(c.node.getValue(), "");
  // With nothing selected (index -1), a toggle lands on the second option, not the first.
  c.node.toggle();
  EXPECT_EQ(c.node.getValue(), "two");
}

TEST(NodeEnum, StepsAndNotifications) {
  struct Case {
    const char* start;
    void (*op)(NodeEnum&);
    const char* result;
    int calls;
  } cases[] = {
      {"three", [](NodeEnum& n) { n.toggle(); }, "one", 1},
      {"three", [](NodeEnum& n) { n.edit(true); }, "three", 1},
      {"three", [](NodeEnum& n) { n.edit(false); }, "two", 1},
      {"one", [](NodeEnum& n) { n.edit(false); }, "one", 1},
      {"one",
       [](NodeEnum& n) {
         // Setting the same value again still notifies, hence 2 calls; the fromString rows with
         // the current value expect 0.
         n.setValue("two");
         n.setValue("two");
       },
       "two", 2},
      {"two", [](NodeEnum& n) { EXPECT_FALSE(n.fromString("\"two\"")); }, "two", 0},
      {"two", [](NodeEnum& n) { EXPECT_FALSE(n.fromString("two")); }, "two", 0},
      {"one", [](NodeEnum& n) { EXPECT_TRUE(n.fromString("\"three\"")); }, "three", 1},
      {"one", [](NodeEnum& n) { EXPECT_FALSE(n.fromString("\"\"")); }, "one", 0},
      {"one", [](NodeEnum& n) { EXPECT_FALSE(n.fromString("\"four\"")); }, "one", 0},
      {"one",
       [](NodeEnum& n) {
         // Three options allow indexes 0 to 2, so 3 and -1 change nothing and the count stays 1.
         n.setByIndex(2);
         n.setByIndex(3);
         n.setByIndex(-1);
       },
       "three", 1},
      {"two", [](NodeEnum& n) { n.reset(); }, "two", 1},
  };
  for (const auto& c : cases) {
    Counted e(c.start);
    c.op(e.node);
    EXPECT_EQ(e.node.getValue(), c.result) << c.start;
    EXPECT_EQ(g_calls, c.calls) << c.start << " -> " << c.result;
  }
  NodeEnum empty(nullptr, "e", "E", {}, "");
  EXPECT_FALSE(empty.fromString("\"\""));  // unchanged empty value
  EXPECT_EQ(empty.getItemAt(0), nullptr);
  EXPECT_EQ(empty.getDescription(), ",\"def\":\"\",\"options\":[]");
}

TEST(NodeEnum, OnOff) {
  NodeOnOff sw(nullptr, "Enable", "ON");
  EXPECT_STREQ(sw.getName(), "on_off");
  g_calls = 0;
  sw.setOnChange(counted);
  // The switch already stands at its default ON, yet this edit is expected to notify.
  sw.edit(true);
  EXPECT_TRUE(sw.isValue(NodeOnOff::ON));
  EXPECT_EQ(g_calls, 1);
  // OFF is the second option, so here the direction picks the state; in the plain enum above,
  // edit(false) steps towards the first option.
  sw.edit(false);
  EXPECT_TRUE(sw.isValue(NodeOnOff::OFF));
  sw.toggle();
  EXPECT_TRUE(sw.isValue("ON"));
  EXPECT_EQ(sw.getDescription(), ",\"def\":\"ON\",\"options\":[\"ON\",\"OFF\"]");
  EXPECT_STREQ(sw.getType(), "enum");
}
