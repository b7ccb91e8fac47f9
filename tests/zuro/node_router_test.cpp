// The routing grid: its text forms, the parser's refusals and duplicate rules, and the editing operations with
// fixed cells and joints.
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeRouter.h"

namespace {

// Counts the calls of count_change within one test. SetUp zeroes it, so a test may compare it with
// absolute numbers.
int g_notified = 0;
void count_change(Node*) {
  g_notified++;
}

// Grids are built under app, so one named "router" has the path root\app\router. root is declared
// before app because app takes its address as parent.
class NodeRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { g_notified = 0; }
  TestFolder root{nullptr, "root"};
  TestFolder app{&root, "app"};
};

// A grid text of one row of `strings` strings: empty cells and serial joints.
std::string one_row(int strings) {
  std::string row = "[[\"\"";
  // The first cell stands before the loop, so odd i adds a joint and even i a cell. one_row(27)
  // gives 14 cells with 13 joints between them, a row of fourteen columns.
  for (int i = 1; i < strings; i++) row += i % 2 == 1 ? ",\"s\"" : ",\"\"";
  return row + "]]";
}

struct GridCase {
  const char* name;
  int rows;
  int columns;
  std::string input;
  // The return of setRouterValue, which is true for a change, not for well-formed text. The row
  // with the escaped control characters parses, yet expects false: both cells fall to their
  // default and the joint is the "s" it already was.
  bool accepted;
  std::string written;  // the value text afterwards (for refusals: unchanged)
  const char* log;      // expected log text ("" for none)
};

// A row of n columns is written as 2n - 1 strings, cells and joints in turn, while the log counts
// cells alone: of the seven strings under "control bytes in cells", the third is 0_1 and the last
// 0_3.
const GridCase kGrids[] = {
    {"serial", 1, 3, R"([["a","s","b","s","c"]])", true, R"([["a","s","b","s","c"]])", ""},
    {"parallel", 1, 3, R"([["a","p","b","p","c"]])", true, R"([["a","p","b","p","c"]])", ""},
    {"whitespace everywhere", 1, 2, " \t[ \r\n[ \"a\" ,\v\"p\" , \"\" ]\f] ", true, R"([["a","p",""]])", ""},
    {"two rows", 2, 2, R"([["a","p","b"],["c","s",""]])", true, R"([["a","p","b"],["c","s",""]])", ""},
    {"escapes kept", 1, 2, R"([["root\\app\\x","\t","q\"\/"]])", true, R"([["root\\app\\x","s","q\"/"]])", ""},
    // Cells holding control characters, raw or escaped, or longer than any block's path take their default (the
    // rest of the text applies); a block this edition lacks is taken.
    {"control bytes in cells", 1, 4, "[[\"a\x01\",\"p\",\"b\x0b\",\"s\",\"c\",\"p\",\"\x1f\"]]", true,
     R"([["","p","","s","c","p",""]])",
     "ERROR (NodeRouter): Invalid block at 0_0, left at its default\n"
     "ERROR (NodeRouter): Invalid block at 0_1, left at its default\n"
     "ERROR (NodeRouter): Invalid block at 0_3, left at its default\n"},
    {"escaped control characters in a cell", 1, 2, R"([["x\ty","s","b\n"]])", false, R"([["","s",""]])",
     "ERROR (NodeRouter): Invalid block at 0_0, left at its default\n"
     "ERROR (NodeRouter): Invalid block at 0_1, left at its default\n"},
    {"cell of kCellMax bytes", 1, 2, "[[\"\",\"s\",\"" + std::string(NodeRouter::kCellMax, 'x') + "\"]]", true,
     "[[\"\",\"s\",\"" + std::string(NodeRouter::kCellMax, 'x') + "\"]]", ""},
    {"cell of 30000 bytes", 1, 2, "[[\"a\",\"s\",\"" + std::string(30000, 'x') + "\"]]", true, R"([["a","s",""]])",
     "ERROR (NodeRouter): Invalid block at 0_1, left at its default\n"},
    {"block of the other edition", 1, 2, R"([["root\\app\\parametric_eq","s",""]])", true,
     R"([["root\\app\\parametric_eq","s",""]])", ""},
    {"no columns", 2, 0, "[[],[]]", false, "[[],[]]", ""},
    {"no rows", 0, 3, "[ ]", false, "[]", ""},
    {"empty text", 1, 2, "", false, R"([["","s",""]])", "ERROR (NodeRouter): Invalid router value\n"},
    {"missing bracket", 1, 2, R"([["a","s",""])", false, R"([["","s",""]])",
     "ERROR (NodeRouter): Invalid router value\n"},
    {"extra bracket", 1, 2, R"([["a","s",""]]])", false, R"([["","s",""]])",
     "ERROR (NodeRouter): Invalid router value\n"},
    {"comma before bracket", 1, 2, R"([["a","s","",]])", false, R"([["","s",""]])",
     "ERROR (NodeRouter): Invalid router value\n"},
    {"unterminated string", 1, 2, R"([["a","s","])", false, R"([["","s",""]])",
     "ERROR (NodeRouter): Invalid router value\n"},
    {"unknown escape", 1, 2, R"([["\u0041","s",""]])", false, R"([["","s",""]])",
     "ERROR (NodeRouter): Invalid router value\n"},
    {"number instead of string", 1, 2, R"([["a",1,""]])", false, R"([["","s",""]])",
     "ERROR (NodeRouter): Invalid router value\n"},
    {"too few rows", 2, 2, R"([["a","s",""]])", false, R"([["","s",""],["","s",""]])",
     "ERROR (NodeRouter): Invalid router value\n"},
    {"row of 2 x columns strings", 1, 3, R"([["a","s","b","s","c","s"]])", false, R"([["","s","","s",""]])",
     "ERROR (NodeRouter): Invalid row 0 size = 6\n"},
    // A whole grid of another width (the other edition's preset) is no fault of the unit.
    {"grid of fourteen columns on five", 1, 5, one_row(27), false, R"([["","s","","s","","s","","s",""]])",
     "W (NodeRouter): Invalid row 0 size = 27\n"},
    {"second row short", 2, 2, R"([["a","s",""],["b"]])", false, R"([["","s",""],["","s",""]])",
     "ERROR (NodeRouter): Invalid row 1 size = 1\n"},
    {"joints normalised", 1, 3, R"([["a","P","b","serial","c"]])", true, R"([["a","p","b","s","c"]])", ""},
};

}  // namespace

TEST_F(NodeRouterTest, GridTextTable) {
  for (const GridCase& c : kGrids) {
    SCOPED_TRACE(c.name);
    NodeRouter grid(&app, "router", "router", c.rows, c.columns);
    LogCapture log;
    EXPECT_EQ(grid.setRouterValue(c.input), c.accepted);
    EXPECT_EQ(grid.toString(), c.written);
    EXPECT_EQ(log.text(), c.log);
    // copy starts from the defaults, so its setRouterValue returns true only if the written text
    // differs from a fresh grid. A row accepted merely for a normalised joint, such as "S" between
    // empty cells, would fail here.
    if (c.accepted) {
      // The written text parses back to the same grid.
      NodeRouter copy(&app, "copy", "copy", c.rows, c.columns);
      EXPECT_TRUE(copy.setRouterValue(grid.toString()));
      EXPECT_EQ(copy.toString(), grid.toString());
    }
  }
}

TEST_F(NodeRouterTest, FreshGridAndItsJsonForms) {
  NodeRouter grid(&app, "router", "router", 1, 3);
  EXPECT_EQ(grid.toString(), R"([["","s","","s",""]])");
  EXPECT_EQ(grid.fixedToString(), "[[false,false,false,false,false]]");
  grid.setBlockDefaultAt("A", 0, 0);
  grid.setBlockFixedAt(true, 0, 0);
  // A joint goes by the column of the cell to its right: column 2 names the joint between cells 1
  // and 2, the fourth string of the row.
  grid.setLinkDefaultAt("p", 0, 2);
  grid.setLinkFixedAt(true, 0, 2);
  EXPECT_EQ(grid.getJSON(DESC_VALUE), R"(root\app\router:{"value":[["A","s","","p",""]]})");
  // The fixed flags stand in the same order as the strings, so cell 0 and joint 2 are the first
  // and the fourth.
  EXPECT_EQ(grid.getDescription(), R"(,"def":[["A","s","","p",""]],"fixed":[[true,false,false,true,false]])");
  EXPECT_EQ(std::string(grid.getType()), "router");
  int len = 1;
  EXPECT_EQ(grid.getStorageData(&len), nullptr);
  EXPECT_EQ(len, 0);
}

TEST_F(NodeRouterTest, SameTextTwiceAndNormalisedJoints) {
  NodeRouter grid(&app, "router", "router", 1, 3);
  grid.setOnChange(count_change);
  EXPECT_TRUE(grid.setRouterValue(R"([["a","p","b","s","c"]])"));
  EXPECT_EQ(g_notified, 1);
  EXPECT_FALSE(grid.setRouterValue(R"([["a","p","b","s","c"]])"));
  EXPECT_EQ(g_notified, 1);
  // Unchanged grid, but a joint had to be normalised: reported and notified.
  EXPECT_TRUE(grid.setRouterValue(R"([["a","P","b","S","c"]])"));
  EXPECT_EQ(g_notified, 2);
  EXPECT_EQ(grid.toString(), R"([["a","p","b","s","c"]])");
}

TEST_F(NodeRouterTest, DuplicateBlocksInText) {
  const char* text = R"([["","s","X","s","","s","","s","X"]])";
  {
    NodeRouter grid(&app, "router", "router", 1, 5);
    EXPECT_TRUE(grid.setRouterValue(text));
    EXPECT_EQ(grid.toString(), R"([["","s","","s","","s","","s","X"]])");  // the later one wins
  }
  {
    NodeRouter grid(&app, "router", "router", 1, 5);
    // Block first, then the flag: a fixed cell refuses setBlockAt. A fixed holder also overrides
    // the rule that the later one wins, so X stays in column 1 and is dropped from column 4.
    grid.setBlockAt("X", 0, 1);
    grid.setBlockFixedAt(true, 0, 1);
    LogCapture log;
    EXPECT_FALSE(grid.setRouterValue(text));  // column 4 emptied again: nothing changed
    EXPECT_EQ(grid.toString(), R"([["","s","X","s","","s","","s",""]])");
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(NodeRouterTest, FixedCellsAndJointsIgnoreTheText) {
  NodeRouter grid(&app, "router", "router", 1, 3);
  grid.setBlockDefaultAt("amp", 0, 1);
  grid.setBlockFixedAt(true, 0, 1);
  grid.setLinkFixedAt(true, 0, 2);
  // True because cells 0 and 2 and joint 1 change; the fixed cell and joint keep their state
  // without making the whole text fail.
  EXPECT_TRUE(grid.setRouterValue(R"([["x","p","y","p","z"]])"));
  EXPECT_EQ(grid.toString(), R"([["x","p","amp","s","z"]])");
  EXPECT_FALSE(grid.setBlockAt("q", 0, 1));
  EXPECT_FALSE(grid.setLinkAt("p", 0, 2));
  EXPECT_FALSE(grid.toggleLinkAt(0, 2));
}

TEST_F(NodeRouterTest, EditingOperations) {
  NodeRouter grid(&app, "router", "router", 1, 14);
  grid.setOnChange(count_change);
  EXPECT_TRUE(grid.setBlockAt("a", 0, 0));
  EXPECT_FALSE(grid.setBlockAt("a", 0, 0));  // already there
  EXPECT_FALSE(grid.setBlockAt("a", 0, 3));  // stands elsewhere
  EXPECT_TRUE(grid.containsBlock("a"));
  EXPECT_FALSE(grid.containsBlock(""));
  // The arguments are row, from, to, and the first column must hold a block; the second may be
  // empty, as the swap to column 5 shows.
  EXPECT_FALSE(grid.swapBlocksAt(0, 5, 0));  // empty cell A
  EXPECT_FALSE(grid.swapBlocksAt(0, 0, 0));
  EXPECT_TRUE(grid.swapBlocksAt(0, 0, 5));  // into an empty cell
  EXPECT_EQ(grid.getBlockAt(0, 5), "a");
  EXPECT_EQ(grid.getBlockAt(0, 0), "");
  EXPECT_EQ(grid.getPositionAt(0, 12), "0_12");
  EXPECT_EQ(grid.getPositionAt(0, 14), "");
  // Column 0 has no joint to its left, so it reads as "" here and as index -1 below, where the
  // joint of column 1 has index 0.
  EXPECT_EQ(grid.getLinkAt(0, 0), "");
  EXPECT_EQ(grid.getBlockAt(1, 0), "");
  EXPECT_FALSE(grid.setBlockAt("b", 1, 0));
  EXPECT_EQ(grid.blockIndex(0, 13), 13);
  EXPECT_EQ(grid.linkIndex(0, 1), 0);
  EXPECT_EQ(grid.linkIndex(0, 0), -1);

  // The edits above have notified too, so the count is taken relative to here. Of the four calls
  // that follow, the exact "p" alone is silent, leaving 3.
  int before = g_notified;
  EXPECT_TRUE(grid.toggleLinkAt(0, 3));
  EXPECT_EQ(grid.getLinkAt(0, 3), "p");
  EXPECT_FALSE(grid.setLinkAt("p", 0, 3));  // unchanged and exact
  EXPECT_TRUE(grid.setLinkAt("P", 0, 3));   // unchanged but normalised
  // A joint text that is not a form of "p" becomes "s", so "x" turns the joint back from parallel
  // to serial.
  EXPECT_TRUE(grid.setLinkAt("x", 0, 3));
  EXPECT_EQ(grid.getLinkAt(0, 3), "s");
  EXPECT_EQ(g_notified, before + 3);

  grid.setLinkDefaultAt("serial", 0, 4);  // ignored
  EXPECT_EQ(grid.getLinkAt(0, 4), "s");
  // Setting a default also changes the current joint, not just what reset returns to.
  grid.setLinkDefaultAt("p", 0, 4);
  EXPECT_EQ(grid.getLinkAt(0, 4), "p");

  LogCapture log;
  grid.setBlockDefaultAt("a", 0, 2);  // "a" stands in column 5
  EXPECT_EQ(log.text(), "ERROR (NodeRouter): Duplicate default block a\n");
  EXPECT_EQ(grid.getBlockAt(0, 2), "");
}

TEST_F(NodeRouterTest, ResetAndClear) {
  NodeRouter grid(&app, "router", "router", 1, 4);
  grid.setBlockDefaultAt("in", 0, 0);
  grid.setBlockFixedAt(true, 0, 0);
  grid.setBlockDefaultAt("amp", 0, 2);
  grid.setLinkDefaultAt("p", 0, 3);
  // Attached after the defaults are set, so the counts below come from clear and reset alone.
  grid.setOnChange(count_change);

  // clear ignores the defaults: it empties the cells that are not fixed and turns the "p" into
  // "s", with one notification for the whole grid. reset below brings "amp" and "p" back.
  grid.clear();
  EXPECT_EQ(grid.toString(), R"([["in","s","","s","","s",""]])");
  EXPECT_EQ(g_notified, 1);
  grid.clear();  // only the fixed block left: nothing changes
  EXPECT_EQ(g_notified, 1);

  grid.reset();
  EXPECT_EQ(grid.toString(), R"([["in","s","","s","amp","p",""]])");
  EXPECT_EQ(g_notified, 2);
  grid.reset();
  EXPECT_EQ(g_notified, 2);
}

TEST_F(NodeRouterTest, ApplyThroughNodeLine) {
  NodeRouter grid(&app, "router", "router", 1, 2);
  // The path before the colon has single backslashes, while those in the JSON strings are doubled;
  // getBlockAt returns the block with single ones.
  EXPECT_TRUE(root.parseJSON(R"(root\app\router:{"value":[["root\\app\\fx","p",""]]})"));
  EXPECT_EQ(grid.getBlockAt(0, 0), "root\\app\\fx");
  EXPECT_EQ(grid.getJSON(DESC_VALUE), R"(root\app\router:{"value":[["root\\app\\fx","p",""]]})");
}

TEST_F(NodeRouterTest, NegativeSizesBecomeEmpty) {
  NodeRouter grid(&app, "router", "router", -2, -1);
  EXPECT_EQ(grid.getRows(), 0);
  EXPECT_EQ(grid.getColumns(), 0);
  EXPECT_EQ(grid.toString(), "[]");
  // False here is no refusal: "[]" fits a grid without rows but leaves nothing to change.
  EXPECT_FALSE(grid.setRouterValue("[]"));
}
