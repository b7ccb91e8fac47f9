// The PRO edition as a fresh unit builds it: tree, grid, ring, MIDI map, actions, presets, compile() and the
// storage of its settings.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app/EditionParts.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/Mixer.h"
#include "app/Effects/NamPlayer.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "app/PlenxProBsp.h"
#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "remote/ComInterface.h"
#include "tests/app/EditionHarness.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeRouter.h"
#include "zuro/driver/AudioCycle.h"

using edtest::child_ids;
using edtest::node;
using edtest::node_as;

namespace {

// Fixture for the tests below. The tested unit comes from the harness; several tests put settings
// back at their end because other tests may run on the same unit in the same process, so a new
// test that changes a setting should do likewise.
class ProEdition : public edtest::EditionTest<PlenxPro> {
 protected:
  void SetUp() override {
    EditionTest::SetUp();
    // The base SetUp() has to run first: it is what this fixture relies on to have the unit ready.
    pro = unit;
  }
  PlenxPro* pro = nullptr;
};

// One entry per column of row 0, where an empty string is an empty cell. Columns 9 and 13 are
// empty, which leaves 12 placed blocks; the tests below rely on those two gaps and on that count.
const std::vector<std::string> kDefaultGrid = {"gate", "pitch", "exp", "comp", "mod_pre", "drive",  "amp",
                                               "ir",   "eq",    "",    "mod",  "delay",   "reverb", ""};

TEST_F(ProEdition, FreshUnitDefaults) {
  EXPECT_FLOAT_EQ(pro->vol->getValue(), 50.0f);
  EXPECT_EQ(edtest::grid_blocks(pro->router), kDefaultGrid);
  for (int c = 0; c < 14; c++) {
    // The fixed columns hold amp (6), delay (11) and reverb (12). They are the cells that survive
    // the clear-chain action tested further down.
    EXPECT_EQ(pro->router->isBlockFixedAt(0, c), c == 6 || c == 11 || c == 12) << c;
    // Links are looked at from column 1 on, here and in the other tests that read or toggle them.
    if (c > 0) {
      EXPECT_FALSE(pro->router->isLinkFixedAt(0, c)) << c;
    }
  }
  ASSERT_EQ(pro->assign.size(), 4u);
  // Positions are written row_column, so on the default grid the four assigns point at exp, drive,
  // delay and reverb.
  const char* positions[] = {"0_2", "0_5", "0_11", "0_12"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(pro->assign[i]->getValue(), positions[i]);
    EXPECT_EQ(pro->assign[i], node("root\\assign" + std::to_string(i + 1)));
    EXPECT_STREQ(pro->assign[i]->getItemType(), "assign");
  }
  EXPECT_EQ(node_as<NodeEnum>("root\\settings\\misc\\midi_a")->getValue(), "0");
  EXPECT_EQ(node_as<NodeEnum>("root\\settings\\misc\\midi_a")->getItemCount(), 16);
  EXPECT_EQ(pro->lift->getValue(), "OFF");
  EXPECT_EQ(pro->headp->getValue(), "STEREO");
  EXPECT_EQ(pro->encoder->getValue(), "CW");
  EXPECT_FLOAT_EQ(pro->tev->getValue(), 100.0f);
  EXPECT_FLOAT_EQ(pro->hlv->getValue(), 0.0f);
  EXPECT_FLOAT_EQ(pro->clvl->getValue(), 0.0f);
  EXPECT_EQ(pro->color->getValue(), "00AA00");
  EXPECT_EQ(pro->preset->getValue(), "");
  EXPECT_EQ(pro->presets->getElementCount(), 60);
  // The size in bytes that a saved preset text has to stay under; the two chain preset tests
  // measure against the same 32768.
  EXPECT_EQ(pro->presets->getElementSize(), 32768);
  EXPECT_EQ(pro->presets->getGroup(), 3);
  EXPECT_EQ(pro->presets->getStyleImg(), "pst");
  EXPECT_EQ(node("root\\app\\output")->getStyleMode(), "mini");
  EXPECT_EQ(node("root\\app\\output")->getStyleImg(), "master");
  // The default grid is filled while the unit is being built, before any test body runs, so a
  // block refused then can be found only in the log kept from construction.
  EXPECT_EQ(edtest::construction_log().find("Error inserting block"), std::string::npos);
}

TEST_F(ProEdition, BrowsingOrderOfTheTree) {
  // The whole sequence is compared, so a node that moved fails just like one that is missing.
  // Without preset, router, output and pcm42, the 28 children leave the 24 effects that the grid
  // can place.
  EXPECT_EQ(child_ids(System::appNode()),
            (std::vector<std::string>{"preset", "router",    "gate",    "pitch",   "pitch_time",    "exp",
                                      "comp",   "dyna_comp", "mod_pre", "flanger", "chorus",        "drive",
                                      "amp",    "ir",        "eq",      "eq2",     "parametric_eq", "crossover",
                                      "mod",    "delay",     "delay2",  "pcm42",   "reverb",        "reverb2",
                                      "pickup", "dtchr",     "rotary",  "output"}));
  EXPECT_EQ(child_ids(node("root\\app\\output")),
            (std::vector<std::string>{"tempo_bpm", "vol", "pst", "c_chain", "d_chain"}));
  EXPECT_EQ(child_ids(node("root\\app\\output\\pst")),
            (std::vector<std::string>{"level", "tmp", "color", "ctl1", "ctl2", "ctl3"}));
  EXPECT_EQ(child_ids(node("root\\settings")), (std::vector<std::string>{"tuner", "input", "misc", "ctrl"}));
  EXPECT_EQ(child_ids(node("root\\settings\\misc")),
            (std::vector<std::string>{"midi_a", "ctl3", "ctl4", "ctl5", "lift", "headp", "encoder", "factory"}));
  EXPECT_EQ(child_ids(node("root\\settings\\ctrl")), (std::vector<std::string>{"tev", "hlv", "_clvl"}));

  // The edition's own nodes under the root, in creation order (the system tree's and the lists' between).
  std::vector<std::string> own;
  for (const std::string& id : child_ids(System::rootNode())) {
    if (id != "app" && id != "sys") own.push_back(id);
  }
  // The sequence has no _cc17, _cc18 or _cc19, which matches the MIDI test where those controllers
  // change nothing. Each step action stands right before the controller that triggers it: pst_up
  // before _cc21, pst_down before _cc22.
  EXPECT_EQ(own, (std::vector<std::string>{
                     "presets", "settings", "midi_tempo", "nam_amp", "nam_drive", "ir_list", "assign1",  "assign2",
                     "assign3", "assign4",  "cpst",       "_cc1",    "_cc2",      "_cc3",    "_cc4",     "_cc5",
                     "_cc6",    "_cc7",     "_cc8",       "_cc9",    "_cc10",     "_cc11",   "_cc12",    "_cc13",
                     "_cc14",   "_cc15",    "_cc16",      "_cc20",   "pst_up",    "_cc21",   "pst_down", "_cc22",
                     "multi1",  "multi2",   "multi4",     "multi3",  "multi5",    "multi6",  "usb"}));

  // Display names and item types the pages rely on.
  EXPECT_STREQ(node("root\\app\\output")->getDisplayName(), "Master");
  // The id ctl3 occurs twice, under misc and under pst. The full path tells the global controller
  // from the preset's third one, and their display names differ.
  EXPECT_STREQ(node("root\\settings\\misc\\ctl3")->getDisplayName(), "Global Controller 1");
  EXPECT_STREQ(node("root\\app\\output\\pst\\ctl3")->getDisplayName(), "Controller 3");
  EXPECT_STREQ(node_as<NodeItem>("root\\settings")->getItemType(), "sfolder");
  EXPECT_STREQ(node_as<NodeItem>("root\\usb")->getItemType(), "sfolder");
  EXPECT_STREQ(node_as<NodeAction>("root\\app\\output\\c_chain")->getActionType(), "smp_cfm");
  EXPECT_STREQ(node_as<NodeAction>("root\\pst_up")->getActionType(), "smp");
}

TEST_F(ProEdition, BlockFoldersCarryTheirStyle) {
  // The columns are id, display name, colour, image and category. In a row such as exp, with
  // "Expression", "expr" and "Expr", the texts all differ, so two of them swapped in the edition's
  // block setup would show.
  struct Row {
    const char* id;
    const char* name;
    int colour;
    const char* img;
    const char* cat;
  };
  const Row rows[] = {{"gate", "Gate", 0x888844, "gate", "Gate"},
                      {"pitch_time", "Classic Pitch", 0xFFC0CB, "pitch", "Pitch"},
                      {"exp", "Expression", 0x88FF66, "expr", "Expr"},
                      {"parametric_eq", "Parametric EQ", 0xFFAA00, "pareq", "EQ"},
                      {"crossover", "Crossover", 0xFFAA00, "filter", "Filter"},
                      {"pcm42", "PCM42", 0x00FF00, "delay", "Delay"},
                      {"pickup", "Pickup Sim", 0xCCCCCC, "misc", "Misc"},
                      {"dtchr", "Detune Chorus", 0xFF0000, "chorus", "Mod"}};
  for (const Row& r : rows) {
    auto* b = node_as<NodeBlock>(std::string("root\\app\\") + r.id);
    ASSERT_NE(b, nullptr) << r.id;
    EXPECT_STREQ(b->getDisplayName(), r.name);
    EXPECT_EQ(b->getStyleColor(), r.colour) << r.id;
    EXPECT_EQ(b->getImage(), r.img) << r.id;
    EXPECT_EQ(b->getStyleCategory(), r.cat) << r.id;
    EXPECT_EQ(b->getPriority(), 0);
  }
}

// Exact order again: Mixer, which applies the master gain, comes last, after AudioRouter.
TEST_F(ProEdition, RingOrder) {
  EXPECT_EQ(edtest::ring_names(),
            (std::vector<std::string>{"Tuner", "Input", "Tempo", "AudioRouter", "PlenxPro", "Mixer"}));
}

// pcm42 stays in the tree with its name and style, but the router neither offers it nor accepts
// it, whether it is placed directly or named in a grid text.
TEST_F(ProEdition, Pcm42IsNeverPlaceable) {
  auto* pcm42 = node_as<NodeBlock>("root\\app\\pcm42");
  ASSERT_NE(pcm42, nullptr);
  EXPECT_TRUE(pcm42->isLeaf());
  for (NodeItem* b : pro->router->getAvailableBlocks()) EXPECT_STRNE(b->getName(), "pcm42");
  EXPECT_EQ(pro->router->getAvailableBlocks().size(), 12u);  // the 24 grid effects less the 12 default cells

  LogCapture log;
  // Column 9 is empty by default, so finding it still empty afterwards shows that the block was
  // refused and did not replace anything.
  pro->router->setBlockAt(pcm42, 0, 9);
  EXPECT_EQ(pro->router->getBlockAt(0, 9), nullptr);
  EXPECT_TRUE(log.contains("Block is not registered"));

  // A grid text naming it, as a preset or the protocol would send it.
  NodeRouter* grid = pro->router->getRouter();
  const std::string before = grid->toString();
  std::string text = before;
  // The first "eq" in the text is the cell in column 8, since no block name before it contains
  // these letters.
  size_t at = text.find("eq");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 2, "pcm42");
  grid->fromString(text);
  // Every column is searched, not just column 8, so the block would also be found if parsing had
  // shifted the cells.
  for (int c = 0; c < 14; c++) {
    NodeItem* b = pro->router->getBlockAt(0, c);
    if (b != nullptr) {
      EXPECT_STRNE(b->getName(), "pcm42");
    }
  }
  grid->fromString(before);
  EXPECT_EQ(edtest::grid_blocks(pro->router), kDefaultGrid);
}

TEST_F(ProEdition, ClearAndLoadDefaultChainActions) {
  // A changed link and an extra block in the empty column 13 give the clear action something to
  // undo besides the default blocks.
  pro->router->toggleLinkAt(0, 3);
  ASSERT_EQ(pro->router->getLinkAt(0, 3), "p");
  pro->router->setBlockAt(node_as<NodeBlock>("root\\app\\rotary"), 0, 13);

  // Writing "run" requests the action and run_actions() carries it out, so the grid is read after
  // that call. The value is back at "idle" once the action is done.
  node_as<NodeAction>("root\\app\\output\\c_chain")->setValue("run");
  edtest::run_actions();
  EXPECT_EQ(edtest::grid_blocks(pro->router),
            (std::vector<std::string>{"", "", "", "", "", "", "amp", "", "", "", "", "delay", "reverb", ""}));
  for (int c = 1; c < 14; c++) EXPECT_EQ(pro->router->getLinkAt(0, c), "s") << c;
  EXPECT_EQ(node_as<NodeAction>("root\\app\\output\\c_chain")->getValue(), "idle");

  // This starts from the cleared chain, so the action has to put the nine blocks that are not
  // fixed back into their cells.
  node_as<NodeAction>("root\\app\\output\\d_chain")->setValue("run");
  edtest::run_actions();
  EXPECT_EQ(edtest::grid_blocks(pro->router), kDefaultGrid);
}

TEST_F(ProEdition, MidiControlChanges) {
  // Nothing is mapped to 17, 18 and 19: the whole tree stays as it was.
  const std::string before = System::rootNode()->getJSON(DESC_VALUE, true);
  for (int cc : {17, 18, 19}) {
    edtest::send_cc(cc, 127);
    edtest::send_cc(cc, 0);
  }
  // Any action that one of these messages had requested would run here, so it would show up in the
  // comparison of the tree.
  edtest::run_actions();
  EXPECT_EQ(System::rootNode()->getJSON(DESC_VALUE, true), before);

  // 20 is the master volume; another MIDI address is ignored.
  edtest::send_cc(20, 0, 5);
  EXPECT_FLOAT_EQ(pro->vol->getValue(), 50.0f);
  // The controller range 0 to 127 maps onto 0 to 100 percent: 127 gives 100 and 0 gives 0.
  edtest::send_cc(20, 127);
  EXPECT_FLOAT_EQ(pro->vol->getValue(), 100.0f);
  edtest::send_cc(20, 0);
  EXPECT_FLOAT_EQ(pro->vol->getValue(), 0.0f);
  pro->vol->setValue(50.0f);

  // Switches: 1 the drive, 11 the tuner, 7 the tremolo of "mod".
  struct Case {
    int cc;
    const char* path;
  };
  // The rows checked are controllers 1 (drive), 11 (tuner), 9 (gate) and 16 (pitch).
  for (const Case& c : {Case{1, "root\\app\\drive\\on_off"}, Case{11, "root\\settings\\tuner\\on_off"},
                        Case{9, "root\\app\\gate\\on_off"}, Case{16, "root\\app\\pitch\\on_off"}}) {
    auto* target = node_as<NodeEnum>(c.path);
    ASSERT_NE(target, nullptr) << c.path;
    // The two messages leave the switch OFF, so the state found before them is kept and written
    // back.
    const std::string was = target->getValue();
    edtest::send_cc(c.cc, 127);
    EXPECT_EQ(target->getValue(), "ON") << c.cc;
    edtest::send_cc(c.cc, 0);
    EXPECT_EQ(target->getValue(), "OFF") << c.cc;
    target->setValue(was);
  }
}

TEST_F(ProEdition, PresetStepsAndRecallKeepTheMasterVolume) {
  pro->vol->setValue(30.0f);
  pro->level->setValue(5.0f);
  node_as<NodeFloat>("root\\app\\output\\pst\\tmp")->setValue(100.0f);
  pro->color->setValue("FF0000");
  // A preset controller's setting belongs to the preset; a global controller's does not.
  auto* presetMin = node_as<NodeFloat>("root\\app\\output\\pst\\ctl1\\lnk1\\min");
  auto* globalMin = node_as<NodeFloat>("root\\settings\\misc\\ctl3\\lnk1\\min");
  ASSERT_NE(presetMin, nullptr);
  ASSERT_NE(globalMin, nullptr);
  presetMin->setValue(12.5f);
  globalMin->setValue(40.0f);
  // A name followed by the save marker stores the current settings under that name; the bare name,
  // as used below, recalls them. The first save lands in slot 0 and the second in slot 1, which
  // the later deletes and the program change depend on.
  pro->preset->setValue(std::string("A") + NodePreset::kSaveMarker);
  // Both minimums change between the saves so that recalling A can tell them apart: the preset's
  // own must return from 60 to 12.5, while the global one must stay at 70 and not fall back to 40.
  presetMin->setValue(60.0f);
  globalMin->setValue(70.0f);
  pro->level->setValue(-3.0f);
  pro->color->setValue("0000FF");
  pro->preset->setValue(std::string("B") + NodePreset::kSaveMarker);
  ASSERT_EQ(pro->presets->nameAt(0), "A");
  ASSERT_EQ(pro->presets->nameAt(1), "B");

  // Both presets were saved with the volume at 30. A different value now would expose a recall
  // that touched it.
  pro->vol->setValue(70.0f);
  pro->preset->setValue("A");
  EXPECT_FLOAT_EQ(pro->vol->getValue(), 70.0f);
  EXPECT_FLOAT_EQ(pro->level->getValue(), 5.0f);
  EXPECT_FLOAT_EQ(node_as<NodeFloat>("root\\app\\output\\pst\\tmp")->getValue(), 100.0f);
  EXPECT_EQ(pro->color->getValue(), "FF0000");
  EXPECT_FLOAT_EQ(presetMin->getValue(), 12.5f);
  EXPECT_FLOAT_EQ(globalMin->getValue(), 70.0f);

  // MIDI 21 and 22 step through the actions; a program change selects a slot.
  edtest::send_cc(21, 127);
  edtest::run_actions();
  EXPECT_EQ(pro->preset->getValue(), "B");
  EXPECT_EQ(pro->color->getValue(), "0000FF");
  EXPECT_FLOAT_EQ(pro->vol->getValue(), 70.0f);
  edtest::send_cc(22, 127);
  edtest::run_actions();
  EXPECT_EQ(pro->preset->getValue(), "A");
  // 0xC0 is a program change on the first MIDI channel. Program numbers count from 0, so 1 selects
  // slot 1, which holds B.
  uint8_t program[2] = {0xC0, 1};
  edtest::midi_source()->send(program, 2);
  EXPECT_EQ(pro->preset->getValue(), "B");

  pro->presets->deleteAt(0);
  pro->presets->deleteAt(1);
  pro->vol->setValue(50.0f);
  pro->level->setValue(0.0f);
  pro->color->setValue("00AA00");
  presetMin->reset();
  globalMin->reset();
}

TEST_F(ProEdition, CompileDrivesMixerBoardAndOutputs) {
  pro->encoder->setValue("CCW");
  pro->hlv->setValue(20.0f);
  pro->tev->setValue(80.0f);
  pro->bsp->pedalValue = 0.37f;
  pro->vol->setValue(100.0f);
  pro->level->setValue(0.0f);
  // compile() carries the settings to the board and the mixer. Percentages become fractions for
  // the board, so heel 20 gives 0.2 and toe 80 gives 0.8, while the pedal goes the other way: 0.37
  // is shown as 37 in clvl.
  EXPECT_FALSE(pro->compile());
  EXPECT_TRUE(pro->bsp->ccw.load());
  EXPECT_FLOAT_EQ(pro->bsp->heel.load(), 0.2f);
  EXPECT_FLOAT_EQ(pro->bsp->toe.load(), 0.8f);
  EXPECT_NEAR(pro->clvl->getValue(), 37.0f, 1e-4f);

  // The mixer passes the processed cycle at the master gain and nothing of the raw input.
  AudioProcessor::getInput()->samples[0][0] = 0.9f;
  AudioCycle cycle{};
  for (int j = 0; j < 16; j++) {
    cycle.samples[0][j] = 0.25f;
    cycle.samples[1][j] = -0.5f;
  }
  Mixer::exec(pro->mixer, cycle.samples);
  // Volume 100 at 0 dB is a gain of about 0.9999999, not exactly 1, hence the tolerance.
  EXPECT_NEAR(cycle.samples[0][0], 0.25f, 1e-6f);
  EXPECT_NEAR(cycle.samples[1][5], -0.5f, 1e-6f);
  pro->vol->setValue(0.0f);
  pro->compile();
  Mixer::exec(pro->mixer, cycle.samples);
  // Exact zero is expected because the gain law gives exactly 0 at volume 0. Sample 0 is checked,
  // so the new gain has to hold from the start of the cycle.
  EXPECT_EQ(cycle.samples[0][0], 0.0f);
  EXPECT_EQ(cycle.samples[1][0], 0.0f);

  pro->encoder->setValue("CW");
  pro->hlv->setValue(0.0f);
  pro->tev->setValue(100.0f);
  pro->bsp->pedalValue = 0.0f;
  pro->vol->setValue(50.0f);
  pro->compile();
  EXPECT_FALSE(pro->bsp->ccw.load());
  // The input buffer is shared through a static accessor and outlives this test, so the 0.9 is
  // taken out again.
  AudioProcessor::getInput()->samples[0][0] = 0.0f;
}

TEST_F(ProEdition, OutputsFollowPresetColourAndSwitches) {
  // Preset position 4 (bank place 1): light 2 shows FF8000 at 5 bits.
  for (int i = 0; i < 5; i++) pro->presets->setElementAt(i, "p" + std::to_string(i), nullptr);
  pro->color->setValue("FF8000");
  pro->preset->setValue("p4");
  ASSERT_EQ(pro->preset->getIndex(), 4);
  // The colour is written again after the selection, so the expected duties do not depend on what
  // selecting p4 did to it.
  pro->color->setValue("FF8000");
  PlenxPro::Outputs out = pro->computeOutputs();
  // Position 4 is place 1 of its bank of three, as 4 % 3 = 1, hence light 2 at entries 3 to 5 in
  // the order b, g, r. Eight bits drop to five by losing the low three: 0x00 gives 0, 0x80 gives
  // 16 and 0xFF gives 31.
  EXPECT_EQ(out.ledDuty, (std::array<int, 9>{0, 0, 0, 0, 16, 31, 0, 0, 0}));
  EXPECT_FALSE(out.groundLift);
  EXPECT_FALSE(out.headphoneMono);

  pro->lift->setValue("ON");
  pro->headp->setValue("MONO/L");
  out = pro->computeOutputs();
  EXPECT_TRUE(out.groundLift);
  EXPECT_TRUE(out.headphoneMono);
  pro->lift->setValue("OFF");
  pro->headp->setValue("STEREO");

  // The tuner takes the lights over while it is on; no pitch detected yet: all dark.
  pro->tuner->getOnOff()->setValue("ON");
  out = pro->computeOutputs();
  EXPECT_EQ(out.ledDuty, (std::array<int, 9>{}));
  pro->tuner->getOnOff()->setValue("OFF");

  for (int i = 0; i < 5; i++) pro->presets->deleteAt(i);
  pro->color->setValue("00AA00");
  // No preset selected: all dark.
  EXPECT_EQ(pro->preset->getIndex(), -1);
  EXPECT_EQ(pro->computeOutputs().ledDuty, (std::array<int, 9>{}));
}

// Two stored things with the same key would share one record, and saving one would overwrite the
// other.
TEST_F(ProEdition, StorageKeysOfAllStoredThingsDiffer) {
  edtest::expect_distinct_storage_keys();
}

// Widest values everywhere, then the first `columns` cells filled with the blocks whose saved text is longest.
void fill_widest_chain(PlenxPro* pro, int columns) {
  // The values are widened before the blocks are measured below, because the sizes come from the
  // text of the current values.
  edtest::widen_values(pro->preset);
  // Clearing leaves the three fixed blocks in place, so the list of available blocks that follows
  // holds the other 21.
  pro->router->clearChain();
  std::vector<std::pair<size_t, NodeBlock*>> sizes;
  for (NodeItem* b : pro->router->getAvailableBlocks()) {
    size_t n = 0;
    for (Node* x : edtest::subtree(b)) n += x->getJSON(DESC_VALUE).size() + 2;
    sizes.emplace_back(n, dynamic_cast<NodeBlock*>(b));
  }
  std::sort(sizes.begin(), sizes.end(), [](auto& a, auto& b) { return a.first > b.first; });
  size_t next = 0;
  for (int c = 0; c < columns; c++) {
    // Occupied cells, the fixed ones, are passed over without using up a block. With 14 columns
    // the 11 longest available blocks are placed.
    if (pro->router->getBlockAt(0, c) == nullptr && next < sizes.size())
      pro->router->setBlockAt(sizes[next++].second, 0, c);
    if (c > 0 && c % 2 == 0) pro->router->toggleLinkAt(0, c);
  }
}

// Every value back to its default, then the recall of the preset `name` restores the text exactly.
void expect_recall_restores(PlenxPro* pro, const std::string& name, const std::string& text) {
  for (Node* n : edtest::subtree(System::appNode())) {
    // The preset node and the grid are left alone: the chain stays as it is and the recall has to
    // bring back the parameter values.
    if (n != pro->preset && n != pro->router->getRouter() && n->isParameter()) n->reset();
  }
  // Without a difference at this point, the comparison after the recall would prove nothing.
  ASSERT_NE(pro->preset->presetToString(), text);
  pro->preset->setValue(name);
  EXPECT_EQ(pro->preset->presetToString(), text);
}

TEST_F(ProEdition, FullChainPresetFitsItsElement) {
  fill_widest_chain(pro, 14);
  for (int c = 0; c < 14; c++) ASSERT_NE(pro->router->getBlockAt(0, c), nullptr) << c;

  const std::string text = pro->preset->presetToString();
  RecordProperty("preset_text_bytes", static_cast<int>(text.size()));
  EXPECT_LT(text.size(), 32768u);
  LogCapture log;
  // The name has the greatest permitted length, so the save is tried with the longest name and the
  // widest chain together.
  pro->preset->setValue(std::string(kListNameMax, 'F') + NodePreset::kSaveMarker);
  EXPECT_FALSE(log.contains("not saved")) << log.text();
  expect_recall_restores(pro, std::string(kListNameMax, 'F'), text);
}

// A client writes the grid of the widest chain with a 30,000-byte text in its empty last cell: the cell is refused,
// so the preset saved afterwards is stored whole and its recall restores every parameter of the chain.
TEST_F(ProEdition, LongGridCellIsRefusedAndTheChainPresetStaysWhole) {
  // Thirteen columns leave the last cell empty, so the grid text ends in two quotes and two
  // brackets, as asserted below.
  fill_widest_chain(pro, 13);
  NodeRouter* grid = pro->router->getRouter();
  std::string value = grid->toString();
  ASSERT_EQ(value.substr(value.size() - 4), "\"\"]]");
  // Three characters from the end is the position between the two quotes, so the long text becomes
  // the content of the last cell and the JSON stays well formed.
  value.replace(value.size() - 3, 0, std::string(30000, 'x'));
  LogCapture log;
  System::rootNode()->parseJSON(grid->getPath() + ":{\"value\":" + value + "}");
  EXPECT_EQ(grid->getBlockAt(0, 13), "");
  EXPECT_TRUE(log.contains("ERROR (NodeRouter): Invalid block at 0_13, left at its default\n")) << log.text();
  const std::string text = pro->preset->presetToString();
  // The refused text alone would have taken 30,000 of the 32,768 bytes.
  EXPECT_LT(text.size(), 32768u);
  pro->preset->setValue(std::string("Long") + NodePreset::kSaveMarker);
  EXPECT_FALSE(log.contains("not saved")) << log.text();
  expect_recall_restores(pro, "Long", text);
}

}  // namespace

namespace {

TEST_F(ProEdition, FactoryResetClearsTheListsOnly) {
  NodeList* lists[] = {pro->amp->getList(), pro->drive->getList(), pro->ir->getList(), pro->presets};
  for (NodeList* list : lists) {
    ASSERT_NE(list, nullptr);
    list->setElementAt(0, "first", nullptr);
    // Slots 0 and 7 leave a gap between them. The last index becomes -1 only when both are gone,
    // so a clear that stopped at the first empty slot would fail.
    list->setElementAt(7, "second", nullptr);
  }
  pro->vol->setValue(33.0f);
  pro->lift->setValue("ON");
  node_as<NodeAction>("root\\settings\\misc\\factory")->setValue("run");
  edtest::run_actions();
  for (NodeList* list : lists) EXPECT_EQ(list->getLastIndex(), -1) << list->getPath();
  EXPECT_FLOAT_EQ(pro->vol->getValue(), 33.0f);
  EXPECT_EQ(pro->lift->getValue(), "ON");
  pro->vol->setValue(50.0f);
  pro->lift->setValue("OFF");
}

// Asked over the protocol, the factory reset runs at once (the write is echoed alone, as any write), and the log
// says through what it was asked, what it deletes and that it is done; asked on the unit itself (the display's
// confirmed action), the log says that.
TEST_F(ProEdition, FactoryResetIsLoggedWithItsSourceAndWhatItCleared) {
  NodeList* lists[] = {pro->amp->getList(), pro->drive->getList(), pro->ir->getList(), pro->presets};
  const std::string line = "root\\settings\\misc\\factory:{\"value\":\"run\"}";
  // The counts follow from the filling below: two elements in each list, plus a third preset in
  // slot 9.
  const std::string cleared =
      ": deleting every element of root\\nam_amp (2), root\\nam_drive (2), root\\ir_list (2) and root\\presets (3); "
      "the settings are kept\n";
  const struct Case {
    const char* what;
    bool remote;
    std::string asked;
  } cases[] = {
      {"over the protocol", true, "W (Edition): Factory reset asked through the remote protocol"},
      {"on the unit", false, "W (Edition): Factory reset asked on the unit (display or controls)"},
  };
  ComInterface iface(System::rootNode());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lists are filled anew for each case because the reset of the previous one emptied them.
    for (NodeList* list : lists) {
      ASSERT_NE(list, nullptr);
      list->setElementAt(0, "first", nullptr);
      list->setElementAt(7, "second", nullptr);
    }
    pro->presets->setElementAt(9, "third", nullptr);
    LogCapture log;
    if (c.remote) {
      EXPECT_EQ(iface.processRequest("write " + line), line + "\r\n");
    } else {
      // The value written is the same "run" as over the protocol. Just the route differs, and the
      // log line has to tell the two apart.
      node_as<NodeAction>("root\\settings\\misc\\factory")->setValue("run");
    }
    edtest::run_actions();
    for (NodeList* list : lists) EXPECT_EQ(list->getLastIndex(), -1) << list->getPath();
    EXPECT_TRUE(log.contains(c.asked + cleared)) << log.text();
    EXPECT_TRUE(log.contains("I (Edition): Factory reset done: the model, response and preset lists are empty\n"))
        << log.text();
  }
}

}  // namespace

namespace {

// The read hook is a plain function that receives nothing but the key, so the key that is to fail
// is kept here.
std::string g_unreadable_key;
int unreadable_key(const char* key) {
  return g_unreadable_key == key ? EIO : 0;
}

}  // namespace

// A record whose file fails every read (a bad block) goes with the factory reset too, and the log says so truly:
// what it deletes counts it, and "the lists are empty" is said when they are; the list then takes a new name.
TEST_F(ProEdition, FactoryResetEmptiesARecordThatCouldNotBeRead) {
  const std::vector<uint8_t> data(64, 7);
  // A separate parent gives the list the path spare\presets, so its records are not those of the
  // unit's own root\presets.
  NodeItem top(nullptr, "spare", "Spare", "", "vfolder");
  {
    // This list exists just to write the two records. It is gone before the second list is built
    // on the same path and has to read them back from storage.
    NodeList stored(&top, "presets", "Presets", "pst_pst", 64, 4);
    stored.setElementAt(0, "A", data.data());
    stored.setElementAt(1, "B", data.data());
    g_unreadable_key = storage_key(stored.getPath() + ":1");
  }
  // The fault is set after the records are written and before the next list is constructed, since
  // that list reads its elements as it is built.
  port::nvs_set_read_fault(unreadable_key);
  // The destructor removes the hook even when a failed ASSERT leaves the test early; otherwise
  // later tests would inherit the read fault.
  struct Healed {
    ~Healed() { port::nvs_set_read_fault(nullptr); }
  } healed;
  NodeList presets(&top, "presets", "Presets", "pst_pst", 64, 4);
  ASSERT_EQ(presets.unreadCount(), 1);
  for (NodeList* list : {pro->amp->getList(), pro->drive->getList(), pro->ir->getList()}) list->clear();
  LogCapture log;
  clear_stored_lists(pro->amp, pro->drive, pro->ir, &presets);
  EXPECT_EQ(presets.unreadCount(), 0);
  EXPECT_EQ(presets.getLastIndex(), -1);
  // A was read and counts as the 1 element; B is the 1 that was not.
  EXPECT_TRUE(log.contains(" and spare\\presets (1, and 1 not read); the settings are kept\n")) << log.text();
  EXPECT_TRUE(log.contains("I (Edition): Factory reset done: the model, response and preset lists are empty\n"))
      << log.text();
  // Any refusal left from earlier is taken out first, so the check after the write speaks for that
  // write alone.
  take_write_refusal();
  // Slot 1 is the one whose record could not be read, and the read fault is still active for its
  // key at this point.
  presets.setElementAt(1, "New", data.data());
  EXPECT_EQ(take_write_refusal(), "");
  EXPECT_EQ(presets.nameAt(1), "New");
}
