// Program changes recalling presets, and the program table text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/ControlTestNodes.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeControlMulti.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"

namespace {
const char* const kChannels[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"};
// Counts change callbacks; a test sets it to zero before the calls it wants to count.
int g_notes = 0;
void count_note(Node*) {
  g_notes++;
}

// Sixty presets under root, a preset node and one parameter under app, and the MIDI source.
struct PresetTree {
  // The order of the members matters: the source has to be registered before the mapping that
  // listens to it, and the list, the preset node and the channel have to exist before they are
  // handed on.
  ControlRegistryReset reset;
  Source midi{"midi", "MIDI"};
  TestFolder root{nullptr, "root", "Root"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", 4096, 60, 64, false};
  TestFolder app{&root, "app", "App"};
  NodeEnum channel{&root, "midi_a", "MIDI Address", {kChannels, kChannels + 16}, "0"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeFloat gain{&app, "gain", "Gain", 0, 10, 0, "", 0.5f, false, 1};
  // The start number 0 fills the table with 0 to 59, so at first each position answers to the
  // program of the same number.
  NodeControlMidiPC pc{&root, "midi_pc", "MIDI PC", &preset, 0, &channel};

  void saveGain(int position, const char* name, float value) {
    // Saving takes the parameter's current value, so it has to be set first. The parameter keeps
    // that value afterwards.
    gain.setValue(value);
    preset.saveAs(position, name);
  }
  void program(uint8_t status, uint8_t number) {
    uint8_t bytes[] = {status, number};
    midi.send(bytes, 2);
  }
  // Writes the entries without spaces, exactly as the node prints its table, so both texts can be
  // compared directly.
  std::string table(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); i++) text += (i > 0 ? "," : "") + entries[i];
    return text + "]";
  }
  std::vector<std::string> defaults() {
    std::vector<std::string> entries;
    for (int i = 0; i < 60; i++) entries.push_back(std::to_string(i));
    return entries;
  }
};

class NodeControlPC : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }
};
}  // namespace

TEST_F(NodeControlPC, ProgramChangeRecallsThePresetAtItsPosition) {
  PresetTree t;
  EXPECT_EQ(t.pc.getEntryCount(), 60);
  EXPECT_EQ(t.pc.getDescription(), ",\"ref\":\"root\\\\app\\\\preset\",\"src\":\"midipc\"");
  t.saveGain(5, "clean", 5);
  t.saveGain(7, "lead", 9);
  // Moves the parameter away from both saved values, so the first recall shows as a change.
  t.gain.setValue(1);

  // Rows run in order on one tree: a message that recalls nothing must leave the gain and the
  // selected name of the row before.
  struct Case {
    std::vector<uint8_t> message;
    float gain;
    const char* selected;
  } cases[] = {
      {{0xC0, 5}, 5, "clean"},   {{0xC0, 7}, 9, "lead"}, {{0xC0, 6}, 9, "lead"},  // an empty position
      {{0xC1, 5}, 9, "lead"},                                                     // another channel
      {{0xB0, 5, 0}, 9, "lead"},                                                  // a control change
      {{0xC0, 100}, 9, "lead"},                                                   // no position answers to it
      {{0xC0, 5}, 5, "clean"},
  };
  for (const auto& c : cases) {
    t.midi.send(const_cast<uint8_t*>(c.message.data()), static_cast<int>(c.message.size()));
    EXPECT_FLOAT_EQ(t.gain.getValue(), c.gain) << int(c.message[0]) << " " << int(c.message[1]);
    EXPECT_EQ(t.preset.getValue(), c.selected) << int(c.message[0]) << " " << int(c.message[1]);
  }

  // The first position holding the program decides, even when it is empty.
  std::vector<std::string> entries = t.defaults();
  // Program 3 now belongs to position 7, saved as "lead", and program 7 to position 3, where
  // nothing was saved. The last row above left "clean" selected, so the change to "lead" proves
  // the recall.
  entries[3] = "7";
  entries[7] = "3";
  ASSERT_TRUE(t.pc.fromString(t.table(entries)));
  t.program(0xC0, 3);
  EXPECT_EQ(t.preset.getValue(), "lead");
  t.program(0xC0, 7);  // position 3 is empty: nothing, although position 7 holds a preset
  EXPECT_EQ(t.preset.getValue(), "lead");
  EXPECT_FLOAT_EQ(t.gain.getValue(), 9);
}

TEST_F(NodeControlPC, TableTextWholeOrNothingAndAlwaysNotified) {
  PresetTree t;
  t.pc.setOnChange(count_note);
  const std::string original = t.pc.toString();
  EXPECT_EQ(original, t.table(t.defaults()));
  EXPECT_EQ(t.pc.getValueJSON(), "\"value\":" + original);

  // The default table with one entry replaced, so a refusal can only come from that entry.
  auto with = [&t](int position, const std::string& entry) {
    auto entries = t.defaults();
    entries[static_cast<size_t>(position)] = entry;
    return t.table(entries);
  };
  std::vector<std::string> allNew(60, "99");
  allNew[59] = "x";
  // An entry is a plain decimal number that fits a signed 32-bit integer, with no spaces, plus
  // sign or fraction, and there must be exactly 60. Numbers that are not programs, such as
  // 2147483647, are still accepted as text.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {t.table(allNew), false},  // the last entry is bad: none of the 59 good ones is kept
      {with(59, "x"), false},
      {with(0, " 0"), false},
      {with(10, "10 "), false},
      {with(30, "-"), false},
      {with(30, ""), false},
      {with(30, "2147483648"), false},
      {with(30, "-2147483649"), false},
      {with(30, "+3"), false},
      {with(30, "3.0"), false},
      {t.table(std::vector<std::string>(59, "1")), false},  // one entry short
      {t.table(std::vector<std::string>(61, "1")), false},  // one too many
      {original.substr(0, original.size() - 1), false},
      {original + " ", false},
      {"", false},
      {"[]", false},
      {with(30, "2147483647"), true},
      {with(30, "-2147483648"), true},
      {with(31, "-1"), true},
  };
  for (const auto& c : cases) {
    // Taken anew for each row, because accepted rows change the table that a later refusal has to
    // keep.
    std::string before = t.pc.toString();
    g_notes = 0;
    EXPECT_EQ(t.pc.fromString(c.text), c.accepted) << c.text;
    EXPECT_EQ(g_notes, 1) << c.text;  // refused or not, readers hear of it
    EXPECT_EQ(t.pc.toString(), c.accepted ? c.text : before) << c.text;
  }
  EXPECT_TRUE(t.pc.check_value(original, false));
  EXPECT_NE(t.pc.toString(), original);  // checking alone stores nothing
  // Rebuilds the table from the start number given at construction, not from the last accepted
  // text.
  t.pc.reset();
  EXPECT_EQ(t.pc.toString(), original);
  EXPECT_TRUE(t.pc.parseJSON("root\\midi_pc:{\"value\":" + with(0, "12") + "}"));
  EXPECT_EQ(t.pc.getEntry(0), 12);
}

TEST_F(NodeControlPC, NoProgramsAndStoredTablesOutsideTheRange) {
  PresetTree t;
  // A start number of -1 is not counted up: all 60 positions hold -1, and a reset brings that
  // state back.
  NodeControlMidiPC none(&t.root, "none", "None", &t.preset, -1, &t.channel);
  EXPECT_EQ(none.toString(), t.table(std::vector<std::string>(60, "-1")));
  none.reset();
  EXPECT_EQ(none.getEntry(59), -1);

  // A table stored with entries outside 0..127 reads back with those positions cleared.
  std::vector<std::string> entries = t.defaults();
  // 200 and -7 lie on either side of the program range, while 127 is its last valid number.
  entries[0] = "200";
  entries[1] = "-7";
  entries[2] = "127";
  ASSERT_TRUE(t.pc.fromString(t.table(entries)));
  Storage::addItem(&t.pc);  // nothing stored yet: the current table is written
  t.pc.storeStorage();
  // Forgets the registered items but not what was written, so the next node has to read its table
  // from the stored data.
  Storage::resetForTest();
  // The same names give the new node the same path, root\midi_pc, and the stored table is found
  // under it.
  TestFolder otherRoot(nullptr, "root", "Root");
  NodeControlMidiPC loaded(&otherRoot, "midi_pc", "MIDI PC", &t.preset, 0, &t.channel);
  ASSERT_TRUE(Storage::addItem(&loaded));
  EXPECT_EQ(loaded.getEntry(0), -1);
  EXPECT_EQ(loaded.getEntry(1), -1);
  EXPECT_EQ(loaded.getEntry(2), 127);
  EXPECT_EQ(loaded.getEntry(3), 3);
  // Four bytes cannot hold 60 entries, so the data is refused by its length.
  int wrongSize = 8;
  EXPECT_FALSE(loaded.acceptStored(&wrongSize, 4));
}

TEST_F(NodeControlPC, PresetControllerKeepsLearnAndStatusOutOfThePreset) {
  PresetTree t;
  Source ctrl("ctrl", "Ctrl");
  TestFolder folder(&t.app, "ctl1", "Controller 1");
  // Given a preset node, the controller leaves its settings to the preset. The global controllers,
  // which get null here, register theirs with Storage.
  NodeControlMulti multi(&t.root, "multi", "Controller", &t.channel, &folder, &t.preset, 3);
  EXPECT_TRUE(Storage::itemsSnapshot().empty());  // its settings belong to the preset
  // Learn and status are moved off their starting values, so they are missing from the text
  // because they are left out, not because they are unchanged.
  multi.getLearn()->setValue("ON");
  multi.getStatus()->setValue(40);
  multi.getAddress()->setValue(50);
  std::string text = t.preset.presetToString();
  // The closing colon makes the search match a complete path and not the beginning of a longer
  // one.
  EXPECT_NE(text.find("root\\app\\ctl1\\src:"), std::string::npos);
  EXPECT_NE(text.find("root\\app\\ctl1\\opt1_address:"), std::string::npos);
  EXPECT_NE(text.find("root\\app\\ctl1\\lnk3\\lnk:"), std::string::npos);
  EXPECT_EQ(text.find("\\lrn:"), std::string::npos);
  EXPECT_EQ(text.find("\\_st:"), std::string::npos);
}
