// List references and presets: selection by name, save and recall over every node type, the edited state,
// refusal of forged lines, presets too long to store, presets stored cut, with a grid cell of control bytes or with
// over-long item texts by an earlier version, and the router preset keeping only the blocks of the chain.
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeArray.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/NodeRouter.h"
#include "zuro/Storage.h"

namespace {

const char* kModes[] = {"clean", "crunch", "lead"};
void no_action(void*) {}
int g_notified = 0;
void count_change(Node*) {
  g_notified++;
}

// The chain as a test double of the grid runner: the blocks named are in the chain.
class FakeChain : public ChainMembership {
 public:
  bool isBlockInChain(NodeBlock* block) const override { return block != nullptr && chained.count(block) != 0; }
  std::set<NodeBlock*> chained;
};

// A tree of every node type under "app", the presets list and an impulse list under "root".
struct Tree {
  explicit Tree(int presetSize = 4096)
      : presets(&root, "presets", "Presets", "pst_pst", presetSize, 6, 64, false),
        irs(&root, "ir_list", "Impulses", "wav_48000", 16, 3) {
    irs.setElementAt(0, "room", std::vector<uint8_t>(16, 1).data());
    irs.setElementAt(1, "hall", std::vector<uint8_t>(16, 2).data());
  }
  TestFolder root{nullptr, "root"};
  NodeList presets;
  NodeList irs;
  TestFolder app{&root, "app"};
  NodeFloat before{&app, "before", "Before", 0, 10, 1, "", 0.5f, false};
  NodePresetRouter preset{&app, "preset", "Preset", "", &presets};
  NodeFloat gain{&app, "gain", "Gain", -20, 20, 0, "dB", 0.5f, false, 1};
  NodeEnum mode{&app, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "clean"};
  NodeOnOff sw{&app, "sw", "Switch", "OFF"};
  NodeItem label{&app, "label", "Label", "none", "string"};
  NodeColor colour{&app, "col", "Colour", "ff0000"};
  NodeBlock fx{&app, "fx", "Chorus", 0x00ff00, "ch", "mod", 1};
  NodeOnOff fxOn{&fx, "on_off", "Enable", "OFF"};
  NodeFloat fxMix{&fx, "mix", "Mix", 0, 100, 50, "%", 0.5f, false};
  NodeBlock fx2{&app, "fx2", "Delay", 0x0000ff, "dl", "time", 2};
  NodeOnOff fx2On{&fx2, "on_off", "Enable", "OFF"};
  NodeFloat fx2Time{&fx2, "time", "Time", 0, 1000, 300, "ms", 0.5f, false};
  NodeArray curve{&app, "curve", "Curve", 4, 0, 100, "", 0, NodeArray::EncB2D0};
  NodeRouter grid{&app, "router", "router", 1, 3};
  NodeParList ir{&app, "ir", "IR", "", &irs};
  NodeAction act{&app, "act", "Act", "smp", no_action, nullptr};
  NodeFloat meter{&app, "meter", "Meter", 0, 1, 0, "", 0.5f, false};

  // Every saved value away from its default.
  void edit() {
    gain.setValue(7.5f);
    mode.setValue("lead");
    sw.setValue("ON");
    label.setValue("hello");
    colour.setValue("123456");
    fxOn.setValue("ON");
    fxMix.setValue(80);
    fx2On.setValue("ON");
    fx2Time.setValue(640);
    curve.setLength(2);
    curve.setValueAt(10, 0);
    curve.setValueAt(90, 1);
    grid.setRouterValue(R"([["root\\app\\fx","p","root\\app\\fx2","s",""]])");
    ir.setValue("hall");
  }
  // The values that edit() gave, as one text.
  std::string values() {
    return gain.toString() + "|" + mode.getValue() + "|" + sw.getValue() + "|" + label.getValue() + "|" +
           colour.getValue() + "|" + fxOn.getValue() + "|" + fxMix.toString() + "|" + fx2On.getValue() + "|" +
           fx2Time.toString() + "|" + curve.encode() + "|" + grid.toString() + "|" + ir.getValue();
  }
  void scramble() {
    gain.setValue(-3);
    mode.setValue("crunch");
    sw.setValue("OFF");
    label.setValue("other");
    colour.setValue("000000");
    fxOn.setValue("OFF");
    fxMix.setValue(1);
    fx2On.setValue("OFF");
    fx2Time.setValue(5);
    curve.setLength(0);
    grid.clear();
    ir.setValue("room");
  }
  std::string save(const std::string& name) {
    preset.fromString("\"" + name + NodePreset::kSaveMarker + "\"");
    return preset.presetToString();
  }
};

class NodePresetTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    g_notified = 0;
  }
  void TearDown() override { Storage::resetForTest(); }
};

std::string element_text(NodeList& list, int position) {
  const char* data = reinterpret_cast<const char*>(list.dataAt(position));
  return data == nullptr ? "" : std::string(data, strnlen(data, static_cast<size_t>(list.getElementSize())));
}

}  // namespace

TEST_F(NodePresetTest, ListReferenceSelectsByName) {
  Tree t;
  t.ir.setOnChange(count_change);
  LogCapture log;
  EXPECT_FALSE(t.ir.setValue(""));  // no selection: refused, and no fault to log
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(t.ir.setValue("\"hall\""));
  EXPECT_EQ(t.ir.getValue(), "hall");
  EXPECT_EQ(t.ir.getIndex(), 1);
  EXPECT_EQ(t.ir.getData()[0], 2);
  EXPECT_FALSE(t.ir.fromString("x"));
  EXPECT_FALSE(t.ir.fromString("\""));
  log.clear();
  EXPECT_TRUE(t.ir.fromString("\"Nope\""));
  EXPECT_TRUE(log.contains("Value 'Nope' not found"));
  EXPECT_EQ(t.ir.getValue(), "hall");
  int notified = g_notified;
  EXPECT_FALSE(t.ir.canEdit(true));
  t.ir.edit(true);  // the last element: kept, no notification
  EXPECT_EQ(g_notified, notified);
  EXPECT_TRUE(t.ir.canEdit(false));
  t.ir.edit(false);
  EXPECT_EQ(t.ir.getValue(), "room");
  EXPECT_EQ(t.ir.getDescription(), R"(,"ref":"root\\ir_list")");
  EXPECT_EQ(t.ir.getJSON(DESC_VALUE), R"(root\app\ir:{"value":"room"})");
  EXPECT_EQ(t.ir.getValueAt(1), "hall");
  EXPECT_EQ(t.ir.getElementCount(), 3);
  // Reordering keeps the selection; deleting it leaves the node naming nothing.
  t.irs.swap(0, 2);
  EXPECT_EQ(t.ir.getIndex(), 2);
  t.irs.deleteAt(2);
  EXPECT_EQ(t.ir.getIndex(), -1);
  EXPECT_EQ(t.ir.getData(), nullptr);
  EXPECT_EQ(t.ir.getValue(), "room");

  NodeList none(&t.root, "none", "None", "x", 4, 2);
  NodeParList empty(&t.app, "empty", "Empty", "", &none);
  EXPECT_FALSE(empty.canEdit(true));
  EXPECT_FALSE(empty.canEdit(false));
  log.clear();
  empty.edit(true);  // an empty list has no name to step to
  EXPECT_EQ(empty.getValue(), "");
  EXPECT_EQ(log.text(), "");
}

// A preset saved while its list reference selected nothing (no model, no impulse loaded yet) recalls without a
// fault: the reference keeps its selection and nothing is logged for it; a name the list lacks still is.
TEST_F(NodePresetTest, RecallOfAPresetWithoutASelectionLogsNoFault) {
  Tree t;
  t.save("Empty");
  ASSERT_NE(element_text(t.presets, 0).find(R"(root\app\ir:{"value":""})"), std::string::npos);
  ASSERT_TRUE(t.ir.setValue("room"));
  LogCapture log;
  EXPECT_TRUE(t.preset.setValue("Empty"));
  EXPECT_EQ(t.ir.getValue(), "room");
  EXPECT_FALSE(log.contains("NodeParList")) << log.text();
  EXPECT_FALSE(log.contains("ERROR")) << log.text();

  t.preset.setPresetAt(1, "Gone", R"(root\app\ir:{"value":"gone"})");
  EXPECT_TRUE(t.preset.setValue("Gone"));
  EXPECT_EQ(t.ir.getValue(), "room");
  EXPECT_TRUE(log.contains("ERROR (NodeParList): Value 'gone' not found in list 'root\\ir_list' (type=wav_48000)\n"))
      << log.text();
}

TEST_F(NodePresetTest, SaveAndRecallEveryNodeType) {
  Tree t;
  t.preset.addIgnoreNode(&t.meter);
  t.edit();
  std::string expected = t.values();
  std::string text = t.save("Lead");
  EXPECT_EQ(t.preset.getValue(), "Lead");
  EXPECT_EQ(t.presets.indexOf("Lead"), 0);
  EXPECT_EQ(element_text(t.presets, 0), text);
  // Lines in walk order; the earlier sibling, the preset node, the action and the ignored meter are not saved.
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(lines.front(), R"(root\app\gain:{"value":7.500000})");
  EXPECT_EQ(lines.back(), R"(root\app\fx2\time:{"value":640.000000})");
  for (const char* absent : {"root\\app\\before:", "root\\app\\preset:", "root\\app\\act:", "root\\app\\meter:"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find(R"(root\app\router:{"value":[["root\\app\\fx","p","root\\app\\fx2","s",""]]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"(root\app\ir:{"value":"hall"})"), std::string::npos);

  t.scramble();
  t.meter.setValue(0.5f);
  t.before.setValue(9);
  ASSERT_NE(t.values(), expected);
  EXPECT_TRUE(t.preset.setValue("Lead"));
  EXPECT_EQ(t.values(), expected);
  EXPECT_EQ(t.meter.getValue(), 0.5f);  // ignored: neither saved nor reset
  EXPECT_EQ(t.before.getValue(), 1);    // the earlier sibling is reset by every recall
}

TEST_F(NodePresetTest, EditedState) {
  Tree t;
  t.preset.addIgnoreNode(&t.meter);
  t.save("A");
  EXPECT_FALSE(t.preset.isEdited());
  t.meter.setValue(0.7f);
  t.act.notifyUpdate();
  EXPECT_FALSE(t.preset.isEdited());
  t.fxMix.setValue(12);
  EXPECT_TRUE(t.preset.isEdited());
  t.preset.setValue("A");
  EXPECT_FALSE(t.preset.isEdited());
  t.grid.setBlockAt("x", 0, 2);
  EXPECT_TRUE(t.preset.isEdited());
}

TEST_F(NodePresetTest, RecallRules) {
  Tree t;
  t.preset.setOnChange(count_change);
  // Missing lines reset their nodes; of two lines with one path only the first is applied; unknown paths and
  // refused values are skipped; a line naming the preset node itself starts no second recall.
  t.preset.setPresetAt(2, "Custom",
                       "root\\app\\gain:{\"value\":4}\r\n"
                       "root\\app\\gain:{\"value\":9}\n"
                       "\r\n"
                       "root\\app\\nothing:{\"value\":1}\r"
                       "root\\app\\mode:{\"value\":\"unknown\"}\r\n"
                       "root\\app\\preset:{\"value\":\"Custom\"}\r\n"
                       "root\\app\\label:{\"value\":\"set\"}");
  t.edit();
  EXPECT_TRUE(t.preset.setValue("Custom"));
  EXPECT_EQ(t.gain.getValue(), 4.0f);
  EXPECT_EQ(t.label.getValue(), "set");
  EXPECT_EQ(t.mode.getValue(), "lead");  // refused by the node: unchanged, not reset
  EXPECT_EQ(t.fxMix.getValue(), 50.0f);  // no line: default
  EXPECT_EQ(t.sw.getValue(), "OFF");
  EXPECT_EQ(t.grid.toString(), R"([["","s","","s",""]])");
  EXPECT_EQ(t.ir.getValue(), "hall");  // a list reference does not reset
  EXPECT_EQ(t.preset.getValue(), "Custom");
  EXPECT_FALSE(t.preset.isEdited());

  int notified = g_notified;
  EXPECT_FALSE(t.preset.setValue("Unknown"));
  EXPECT_EQ(t.preset.getValue(), "");
  EXPECT_EQ(g_notified, notified + 1);
  EXPECT_EQ(t.gain.getValue(), 4.0f);

  EXPECT_FALSE(t.preset.setByIndex(0));
  EXPECT_FALSE(t.preset.setByIndex(9));
  t.gain.setValue(1);
  EXPECT_TRUE(t.preset.setByIndex(2));
  EXPECT_EQ(t.gain.getValue(), 4.0f);
}

TEST_F(NodePresetTest, SaveRules) {
  Tree t;
  t.gain.setValue(2);
  t.save("One");
  t.gain.setValue(3);
  t.save("Two");
  EXPECT_EQ(t.presets.indexOf("Two"), 1);
  t.gain.setValue(4);
  t.save("One");  // in the list: overwritten in place
  EXPECT_EQ(t.presets.indexOf("One"), 0);
  EXPECT_EQ(t.presets.firstEmpty(), 2);
  t.gain.setValue(5);
  t.save("");  // the selection, "One"
  EXPECT_NE(element_text(t.presets, 0).find("gain:{\"value\":5.000000}"), std::string::npos);

  t.preset.setValue("Unknown");  // no selection
  t.save("");
  EXPECT_EQ(t.presets.firstEmpty(), 2);
  t.preset.saveAs(4, "");
  EXPECT_EQ(t.presets.nameAt(4), "new preset");
  t.preset.saveAs(6, "out");
  EXPECT_EQ(t.presets.indexOf("out"), -1);
  // A full list takes no new name.
  t.save("c");
  t.save("d");
  t.save("e");
  EXPECT_EQ(t.presets.firstEmpty(), -1);
  t.save("f");
  EXPECT_EQ(t.presets.indexOf("f"), -1);
}

// A text value with a line end and a forged line behind it is refused; save and recall then leave the node it
// names untouched. The same for a preset name.
TEST_F(NodePresetTest, ForgedLinesAreRefused) {
  Tree t;
  t.gain.setValue(3);
  EXPECT_FALSE(t.app.parseJSON("root\\app\\label:{\"value\":\"x\r\nroot\\app\\gain:{\"value\":19}\"}"));
  EXPECT_FALSE(t.label.fromString("\"x\nroot\\app\\gain:{\"value\":19}\""));
  EXPECT_EQ(t.label.getValue(), "none");
  t.save("Safe");
  t.gain.setValue(-5);
  t.preset.setValue("Safe");
  EXPECT_EQ(t.gain.getValue(), 3.0f);

  t.save("x\r\nroot\\app\\gain:{\"value\":19}");
  EXPECT_EQ(t.preset.getValue(), "Safe");
  EXPECT_EQ(t.presets.getLastIndex(), 0);
  EXPECT_EQ(t.presets.getValueJSON().find('\n'), std::string::npos);
  t.preset.setValue("Safe");
  EXPECT_EQ(t.gain.getValue(), 3.0f);
}

// A preset longer than its element is not saved, neither under a new name nor over the one stored under its name,
// which keeps its text whole; the writer is told why. Setting the selection waits for a save that succeeds.
TEST_F(NodePresetTest, TooLongPresetIsNotSavedAndTheStoredOneStaysWhole) {
  Tree t(700);
  t.edit();
  std::string fitting = t.save("Big");
  ASSERT_LT(fitting.size(), 699u);
  ASSERT_EQ(element_text(t.presets, 0), fitting);
  t.save("Other");
  t.label.setValue(std::string(800 - fitting.size(), 'x'));
  take_write_refusal();
  for (const char* name : {"Big", "New"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    std::string full = t.save(name);
    ASSERT_GT(full.size(), 699u);
    EXPECT_EQ(log.text(), "ERROR (NodePreset): Preset " + std::string(name) + " is " + std::to_string(full.size()) +
                              " bytes long, more than the 699 a preset holds: not saved\n");
    EXPECT_EQ(take_write_refusal(), NodePreset::kTooLong);
    EXPECT_EQ(element_text(t.presets, 0), fitting);
    EXPECT_EQ(t.presets.indexOf("New"), -1);
    EXPECT_EQ(t.preset.getValue(), "Other");
    EXPECT_TRUE(t.preset.isEdited());
  }
  t.preset.setPresetAt(3, "Direct", std::string(700, 'y').c_str());
  EXPECT_TRUE(t.presets.emptyAt(3));
  t.preset.setPresetAt(3, "Direct", std::string(699, 'y').c_str());
  EXPECT_EQ(t.presets.nameAt(3), "Direct");
  EXPECT_EQ(take_write_refusal(), NodePreset::kTooLong);  // once, by the first
  EXPECT_EQ(take_write_refusal(), "");
}

// Presets stored before saves were refused whole: cut at the element's end (in the middle of a line) or after the
// last whole line. Recall applies every whole line exactly and resets the rest.
TEST_F(NodePresetTest, PresetCutByAnEarlierVersionStillRecalls) {
  Tree t;
  t.edit();
  std::string full = t.preset.presetToString();
  size_t mix = full.find("root\\app\\fx\\mix");
  ASSERT_NE(mix, std::string::npos);
  for (size_t cut : {mix + 20, mix - 2}) {  // inside the mix line, and at the end of the line before it
    std::vector<uint8_t> element(4096, 0);
    std::memcpy(element.data(), full.data(), cut);
    t.presets.setElementAt(5, "Old", element.data());
    t.scramble();
    t.fxMix.setValue(3);
    EXPECT_TRUE(t.preset.setValue("Old"));
    EXPECT_EQ(t.gain.getValue(), 7.5f);
    EXPECT_EQ(t.mode.getValue(), "lead");
    EXPECT_EQ(t.sw.getValue(), "ON");
    EXPECT_EQ(t.fxOn.getValue(), "ON");
    EXPECT_EQ(t.fxMix.getValue(), 50.0f);  // its line cut before the number, or missing: the default
    EXPECT_EQ(t.fx2Time.getValue(), 300.0f);
  }
}

// A grid cell stored with control bytes by an earlier version: recall takes the rest of the grid, leaves that cell
// at its default with a log line, and the grid's JSON lines stay JSON.
TEST_F(NodePresetTest, StoredGridCellWithControlBytesLoadsAtItsDefault) {
  Tree t;
  t.grid.setBlockDefaultAt("root\\app\\fx2", 0, 1);
  t.grid.setBlockAt("root\\app\\other", 0, 1);
  std::string text = "root\\app\\router:{\"value\":[[\"root\\\\app\\\\fx\",\"p\",\"\x01\x0b\x1f\",\"s\",\"\"]]}";
  std::vector<uint8_t> element(4096, 0);
  std::memcpy(element.data(), text.data(), text.size());
  t.presets.setElementAt(1, "Old", element.data());
  LogCapture log;
  EXPECT_TRUE(t.preset.setValue("Old"));
  EXPECT_EQ(t.grid.toString(), R"([["root\\app\\fx","p","root\\app\\fx2","s",""]])");
  EXPECT_EQ(log.text(), "ERROR (NodeRouter): Invalid block at 0_1, left at its default\n");
  for (DescriptionLevel level : {DESC_VALUE, DESC_FULL}) {
    std::string line = t.grid.getJSON(level);
    EXPECT_FALSE(nlohmann::json::parse(line.substr(line.find(":{") + 1), nullptr, false).is_discarded()) << line;
  }
}

// A preset stored with item texts longer than their kinds take (written before such texts were refused): recall
// applies the other lines, leaves each of those items at its default with a log line, and the preset saved next
// is stored whole.
TEST_F(NodePresetTest, StoredOverLongItemTextsLoadAtTheirDefaults) {
  Tree t;
  NodeItem folder{&t.fx, "tc", "Tone", "", "vfolder_tc"};
  NodeItem module{&t.fx, "rate", "Rate", "partempo", "module"};
  NodeItem master{&t.app, "output", "Master", "", "master"};
  NodeLink link{&master, "lnk", "Param", ""};
  t.colour.setValue("123456");
  module.setValue("mctrl");
  link.setValue("root\\\\app\\\\gain");
  struct Stored {
    NodeItem* item;
    std::string value;  // as the preset line holds it
    size_t bytes;       // in the value's own form
    std::string def;
  };
  const std::string path = std::string("root\\\\app\\\\") + std::string(200, 'p');
  const Stored stored[] = {
      {&t.fx, std::string(NodeItem::kFolderTextMax + 1, 'b'), NodeItem::kFolderTextMax + 1, ""},
      {&folder, std::string(1000, 'f'), 1000, ""},
      {&module, std::string(NodeItem::kFolderTextMax + 1, 'm'), NodeItem::kFolderTextMax + 1, "partempo"},
      {&master, std::string(2000, 'o'), 2000, ""},
      {&t.colour, "1234567", 7, "ff0000"},
      {&link, path, 211, ""},  // the two backslashes of the path doubled in the value
  };
  std::string text = "root\\app\\gain:{\"value\":7.5}\r\nroot\\app\\label:{\"value\":\"kept\"}";
  std::string expectedLog;
  for (const Stored& s : stored) {
    text += "\r\n" + s.item->getPath() + ":{\"value\":\"" + s.value + "\"}";
    expectedLog += "ERROR (NodeItem): Invalid text at " + s.item->getPath() + ", " + std::to_string(s.bytes) +
                   " bytes where " + std::to_string(NodeItem::textMaxOf(s.item->getItemType())) +
                   " at most, left at its default\n";
  }
  std::vector<uint8_t> element(4096, 0);
  ASSERT_LT(text.size(), element.size());
  std::memcpy(element.data(), text.data(), text.size());
  t.presets.setElementAt(1, "Old", element.data());
  LogCapture log;
  EXPECT_TRUE(t.preset.setValue("Old"));
  EXPECT_EQ(t.gain.getValue(), 7.5f);
  EXPECT_EQ(t.label.getValue(), "kept");
  for (const Stored& s : stored) EXPECT_EQ(s.item->getValue(), s.def) << s.item->getPath();
  EXPECT_EQ(log.text(), expectedLog);
  const std::string saved = t.save("Again");
  EXPECT_EQ(element_text(t.presets, t.presets.indexOf("Again")), saved);
  EXPECT_NE(saved.find("root\\app\\output\\lnk:{\"value\":\"\"}"), std::string::npos) << saved;
}

TEST_F(NodePresetTest, RouterPresetKeepsOnlyChainedBlocks) {
  Tree t;
  t.edit();
  EXPECT_NE(t.preset.presetToString().find("root\\app\\fx2\\time"), std::string::npos);  // no router: all blocks
  FakeChain chain;
  chain.chained.insert(&t.fx);
  t.preset.setRouter(&chain);
  EXPECT_FALSE(t.preset.canSave(nullptr));
  EXPECT_TRUE(t.preset.canSave(&t.gain));
  EXPECT_TRUE(t.preset.canSave(&t.fx));
  EXPECT_FALSE(t.preset.canSave(&t.fx2));
  std::string text = t.save("Chain");
  EXPECT_NE(text.find("root\\app\\fx\\mix:{\"value\":80.000000}"), std::string::npos);
  EXPECT_EQ(text.find("root\\app\\fx2"), std::string::npos);
  // Recall resets the parameters of the block that was out of the chain.
  t.fx2Time.setValue(999);
  t.fxMix.setValue(3);
  t.preset.setValue("Chain");
  EXPECT_EQ(t.fxMix.getValue(), 80.0f);
  EXPECT_EQ(t.fx2Time.getValue(), 300.0f);
  // A change of an unchained block does not count as an edit.
  t.fx2Time.setValue(10);
  EXPECT_FALSE(t.preset.isEdited());
}

// The selection persists; at the next start its registration recalls the preset.
TEST_F(NodePresetTest, StoredSelectionIsRecalledAtStart) {
  std::string expected;
  {
    Tree t;
    t.edit();
    expected = t.values();
    t.save("Boot");
    EXPECT_FALSE(Storage::addItem(&t.preset));
  }
  Storage::resetForTest();
  Tree t;
  ASSERT_NE(t.values(), expected);
  EXPECT_TRUE(Storage::addItem(&t.preset));
  EXPECT_EQ(t.preset.getValue(), "Boot");
  EXPECT_EQ(t.values(), expected);
}

// A stored selection that no stored preset bears (its preset deleted before the stop) is emptied at the start, and
// the log says so.
TEST_F(NodePresetTest, AStoredSelectionThatNamesNoPresetIsEmptiedWithALogLine) {
  {
    Tree t;
    t.save("Boot");
    t.save("Other");
    Storage::addItem(&t.preset);
    t.preset.setValue("Boot");
    t.preset.storeStorage();
    t.presets.deleteAt(0);
  }
  Storage::resetForTest();
  Tree t;
  LogCapture log;
  Storage::addItem(&t.preset);
  EXPECT_EQ(t.preset.getValue(), "");
  EXPECT_TRUE(
      log.contains("W (NodePreset): Preset Boot not recalled: no stored preset bears the name the selection "
                   "holds; it is emptied\n"))
      << log.text();
}
