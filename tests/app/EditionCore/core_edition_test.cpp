// The CORE edition as a fresh unit builds it: tree, fixed chain, ring, MIDI map, actions, compile() with the
// chain switch, and the storage of its settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/Effects/Mixer.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxCore.h"
#include "app/PlenxProCoreBsp.h"
#include "tests/app/EditionHarness.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeRouter.h"
#include "zuro/driver/AudioCycle.h"
#include "zuro/driver/Codec.h"

using edtest::child_ids;
using edtest::node;
using edtest::node_as;

namespace {

// Each test gets the process's single edition through `core`, checks one side of it, and relies on
// the base fixture to put parameter values and list slots back afterwards. State outside the node
// tree is not restored by that fixture, so a test that compiles the engine or drives the board has
// to compile again with default values before it ends. Queued actions have no thread here: a test
// that triggers one calls run_actions() before looking at the result. The audio test goes one step
// further and runs engine cycles itself, through a codec that discards its output.
class CoreEdition : public edtest::EditionTest<PlenxCore> {
 protected:
  void SetUp() override {
    // The base call must come first: it builds the edition on first use, sets `unit`, and records
    // the state that TearDown restores.
    EditionTest::SetUp();
    core = unit;
  }
  // Not owned: the edition lives as long as the process and is shared by the tests run in it.
  PlenxCore* core = nullptr;
};

// Block names by column, 0 to 4; also the expected grid after a refused change or a recall from
// another edition.
const std::vector<std::string> kChain = {"gate", "drive", "amp", "ir", "reverb"};

TEST_F(CoreEdition, FreshUnitDefaults) {
  EXPECT_EQ(core->onOff->getValue(), "ON");
  // Compares pointers, so the member and the node found by path must be the same object, not just
  // hold equal values.
  EXPECT_EQ(core->onOff, node("root\\app\\on_off"));
  EXPECT_FLOAT_EQ(core->vol->getValue(), 50.0f);
  EXPECT_EQ(edtest::grid_blocks(core->router), kChain);
  EXPECT_EQ(core->router->getColumns(), 5);
  for (int c = 0; c < 5; c++) {
    EXPECT_TRUE(core->router->isBlockFixedAt(0, c)) << c;
    // Five cells have four links, numbered 1 to 4; column 0 has no link to check.
    if (c > 0) {
      EXPECT_TRUE(core->router->isLinkFixedAt(0, c)) << c;
    }
  }
  ASSERT_EQ(core->assign.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(core->assign[i]->getValue(), "");
    EXPECT_EQ(core->assign[i], node("root\\assign" + std::to_string(i + 1)));
  }
  EXPECT_EQ(node_as<NodeEnum>("root\\settings\\misc\\midi_a")->getValue(), "0");
  EXPECT_EQ(core->encoder->getValue(), "CW");
  EXPECT_EQ(node_as<NodeEnum>("root\\settings\\misc\\fsw_mode")->getValue(), "A-B-C");
  EXPECT_EQ(node_as<NodeEnum>("root\\settings\\misc\\fsw_mode")->getItemCount(), 3);
  EXPECT_FLOAT_EQ(core->tev->getValue(), 100.0f);
  EXPECT_FLOAT_EQ(core->hlv->getValue(), 0.0f);
  EXPECT_EQ(core->color->getValue(), "00AA00");
  EXPECT_EQ(core->presets->getGroup(), 3);
  // A path that leads to no node gives null, which is how the absence of these nodes is checked.
  EXPECT_EQ(node("root\\usb"), nullptr);
  EXPECT_EQ(node("root\\settings\\misc\\lift"), nullptr);
  EXPECT_EQ(node("root\\midi_tempo"), nullptr);
}

TEST_F(CoreEdition, BrowsingOrderOfTheTree) {
  EXPECT_EQ(child_ids(System::appNode()),
            (std::vector<std::string>{"on_off", "preset", "router", "gate", "drive", "amp", "ir", "reverb", "output"}));
  EXPECT_EQ(child_ids(node("root\\app\\output")), (std::vector<std::string>{"vol", "pst", "c_chain", "d_chain"}));
  EXPECT_EQ(child_ids(node("root\\app\\output\\pst")),
            (std::vector<std::string>{"level", "color", "ctl1", "ctl2", "ctl3"}));
  EXPECT_EQ(child_ids(node("root\\settings\\misc")),
            (std::vector<std::string>{"midi_a", "ctl3", "ctl4", "ctl5", "encoder", "fsw_mode", "factory"}));
  EXPECT_EQ(child_ids(node("root\\settings\\ctrl")), (std::vector<std::string>{"tev", "hlv", "_clvl"}));
  std::vector<std::string> own;
  for (const std::string& id : child_ids(System::rootNode())) {
    // "app" has its own check above and "sys" is left out; everything else directly under the root
    // must appear below.
    if (id != "app" && id != "sys") own.push_back(id);
  }
  // Vector equality covers names, count and order, so a node added, removed or moved at the root
  // means changing this list.
  EXPECT_EQ(own, (std::vector<std::string>{"presets", "settings", "nam_amp", "nam_drive", "ir_list",  "assign1",
                                           "assign2", "assign3",  "assign4", "cpst",      "_cc1",     "_cc3",
                                           "_cc5",    "_cc11",    "pst_up",  "_cc12",     "pst_down", "_cc13",
                                           "multi1",  "multi2",   "multi4",  "multi3",    "multi5",   "multi6"}));
}

TEST_F(CoreEdition, RingOrder) {
  EXPECT_EQ(edtest::ring_names(), (std::vector<std::string>{"Tuner", "Input", "AudioRouter", "PlenxCore", "Mixer"}));
}

TEST_F(CoreEdition, ChainActionsLeaveTheFixedChain) {
  NodeRouter* grid = core->router->getRouter();
  const std::string before = grid->toString();
  // Taken before the refused changes: a refusal must leave the grid's time stamp alone as well as
  // its text.
  const int64_t stamp = grid->getTime();
  EXPECT_FALSE(core->router->toggleLinkAt(0, 2));
  for (const char* action : {"root\\app\\output\\c_chain", "root\\app\\output\\d_chain"}) {
    node_as<NodeAction>(action)->setValue("run");
    // Setting the action node only queues the work; without this call the comparison would run
    // before the action had a chance to change the grid.
    edtest::run_actions();
    EXPECT_EQ(grid->toString(), before) << action;
    EXPECT_EQ(edtest::grid_blocks(core->router), kChain) << action;
  }
  EXPECT_EQ(grid->getTime(), stamp);
  EXPECT_TRUE(core->router->getAvailableBlocks().empty());
}

TEST_F(CoreEdition, MidiMap) {
  edtest::send_cc(1, 127);
  EXPECT_FLOAT_EQ(core->vol->getValue(), 100.0f);
  edtest::send_cc(1, 0);
  EXPECT_FLOAT_EQ(core->vol->getValue(), 0.0f);
  core->vol->setValue(50.0f);

  // 20 moves nothing on CORE.
  const std::string before = System::rootNode()->getJSON(DESC_VALUE, true);
  edtest::send_cc(20, 127);
  // Run before comparing, so that an action queued by the controller would show up in the JSON
  // too.
  edtest::run_actions();
  EXPECT_EQ(System::rootNode()->getJSON(DESC_VALUE, true), before);

  for (auto [cc, path] : {std::pair{3, "root\\app\\amp\\on_off"}, std::pair{5, "root\\app\\reverb\\on_off"},
                          std::pair{11, "root\\settings\\tuner\\on_off"}}) {
    auto* target = node_as<NodeEnum>(path);
    ASSERT_NE(target, nullptr) << path;
    const std::string was = target->getValue();
    edtest::send_cc(cc, 127);
    EXPECT_EQ(target->getValue(), "ON") << cc;
    edtest::send_cc(cc, 0);
    EXPECT_EQ(target->getValue(), "OFF") << cc;
    target->setValue(was);
  }

  // 12 and 13 step presets; the recall keeps the master volume.
  core->level->setValue(4.0f);
  // The marker after the name turns the selection into a save, so A holds level 4 and B holds
  // level -4.
  core->preset->setValue(std::string("A") + NodePreset::kSaveMarker);
  core->level->setValue(-4.0f);
  core->preset->setValue(std::string("B") + NodePreset::kSaveMarker);
  core->preset->setValue("A");
  // Changed after A is recalled, so 80 is in neither preset; if a recall took the volume from its
  // preset, the check after the two steps would fail.
  core->vol->setValue(80.0f);
  edtest::send_cc(12, 127);
  edtest::run_actions();
  EXPECT_EQ(core->preset->getValue(), "B");
  EXPECT_FLOAT_EQ(core->level->getValue(), -4.0f);
  edtest::send_cc(13, 127);
  edtest::run_actions();
  EXPECT_EQ(core->preset->getValue(), "A");
  EXPECT_FLOAT_EQ(core->level->getValue(), 4.0f);
  EXPECT_FLOAT_EQ(core->vol->getValue(), 80.0f);
  // A and B were saved into the first two slots of an empty list; clearing 0 and then 1 relies on
  // a delete not shifting later slots.
  core->presets->deleteAt(0);
  core->presets->deleteAt(1);
  core->vol->setValue(50.0f);
  core->level->setValue(0.0f);
}

// A codec that only takes what the engine writes; the test puts each input cycle into Codec::data itself.
class SinkCodec : public CodecInterface {
 public:
  SinkCodec() : CodecInterface("SinkCodec") {}
  bool initialize() override { return true; }
  bool audioWrite(float) override { return true; }
  void setInputGain(int, int) override {}
};

// Runs one whole engine cycle on the test's thread: `input` in, the output as the engine hands it to the codec.
AudioCycle run_cycle(const AudioCycle& input) {
  // Static because its address is handed to Codec, which goes on using it after this function
  // returns.
  static SinkCodec codec;
  if (Codec::getActiveCodec() != &codec) {
    Codec::addInterface(&codec);
    Codec::search();
  }
  // Codec::data carries both directions: the cycle reads its input here and leaves its output in
  // the same place, so a caller that wants to compare must keep its own copy of the input.
  Codec::data = input;
  AudioProcessor::processCycle();
  return Codec::data;
}

// `k` is the cycle number. Sample 16 * k + j keeps the phase continuous: k = 1, j = 0 is sample
// 16, right after k = 0, j = 15. The channels differ in level and frequency, so swapped channels
// would not compare equal.
AudioCycle test_signal(int k) {
  AudioCycle c;
  for (int j = 0; j < 16; j++) {
    c.samples[0][j] = 0.3f * std::sin(0.05f * static_cast<float>(16 * k + j));
    c.samples[1][j] = -0.2f * std::cos(0.031f * static_cast<float>(16 * k + j));
  }
  return c;
}

TEST_F(CoreEdition, ChainSwitchOffPassesTheInputAtUnity) {
  // Every block of the chain on, so that the processed signal differs from the input.
  for (const char* b : {"gate", "drive", "amp", "ir", "reverb"}) {
    node_as<NodeEnum>(std::string("root\\app\\") + b + "\\on_off")->setValue("ON");
  }
  // Volume 0 would silence anything that still passed through the volume, so an exact match with
  // the input shows that the switched-off path ignores it.
  core->vol->setValue(0.0f);
  core->onOff->setValue("OFF");
  AudioProcessor::compileBlocks();
  for (int k = 0; k < 200; k++) {
    AudioCycle in = test_signal(k);
    AudioCycle out = run_cycle(in);
    for (int ch = 0; ch < 2; ch++) {
      for (int j = 0; j < 16; j++) ASSERT_EQ(out.samples[ch][j], in.samples[ch][j]) << k << " " << ch << " " << j;
    }
  }
  // Chain on at full volume: the chain's own sound, not the input.
  core->vol->setValue(100.0f);
  core->onOff->setValue("ON");
  AudioProcessor::compileBlocks();
  double difference = 0.0;
  for (int k = 200; k < 400; k++) {
    AudioCycle in = test_signal(k);
    AudioCycle out = run_cycle(in);
    // Adds up 200 cycles of 16 left-channel samples, 3200 in all, so the limit of 1.0 is an
    // average difference of only about 0.0003 per sample.
    for (int j = 0; j < 16; j++) difference += std::fabs(out.samples[0][j] - in.samples[0][j]);
  }
  EXPECT_GT(difference, 1.0);
  // Chain on at volume 0: silence.
  core->vol->setValue(0.0f);
  AudioProcessor::compileBlocks();
  for (int k = 0; k < 20; k++) {
    AudioCycle out = run_cycle(test_signal(k));
    for (int ch = 0; ch < 2; ch++) {
      // Exact zero is required from the first cycle after the compile, so neither a volume ramp
      // nor a reverb tail may reach the output.
      for (int j = 0; j < 16; j++) ASSERT_EQ(out.samples[ch][j], 0.0f);
    }
  }
  core->vol->setValue(50.0f);
  AudioProcessor::compileBlocks();
}

TEST_F(CoreEdition, CompileDrivesTheBoard) {
  core->encoder->setValue("CCW");
  core->hlv->setValue(20.0f);
  core->tev->setValue(80.0f);
  EXPECT_FALSE(core->compile());
  EXPECT_TRUE(core->bsp->ccw.load());
  // The settings are percentages and the board takes fractions: 20 becomes 0.2 and 80 becomes 0.8.
  EXPECT_FLOAT_EQ(core->bsp->heel.load(), 0.2f);
  EXPECT_FLOAT_EQ(core->bsp->toe.load(), 0.8f);
  EXPECT_FLOAT_EQ(core->clvl->getValue(), 0.0f);  // no pedal on CORE
  core->encoder->setValue("CW");
  core->hlv->setValue(0.0f);
  core->tev->setValue(100.0f);
  // The fixture restores node values but not what compile() passed to the board, so the defaults
  // are compiled in again here.
  core->compile();
  EXPECT_FALSE(core->bsp->ccw.load());
}

TEST_F(CoreEdition, StorageKeysOfAllStoredThingsDiffer) {
  // Two things sharing a key would overwrite each other in storage; the check covers registered
  // items, list index tables and each list slot.
  edtest::expect_distinct_storage_keys();
}

// A preset of the other edition (its grid one row of fourteen cells) recalled on a CORE unit: the grid keeps its
// fixed chain, the line of the other width is a warning, not an error of the unit.
TEST_F(CoreEdition, PresetOfTheOtherEditionKeepsTheChainWithAWarning) {
  std::string row = "\"root\\\\app\\\\gate\"";
  // One block plus thirteen pairs of link and block makes 1 + 13 * 2 = 27 entries, the size named
  // in the expected warning.
  for (int c = 1; c < 14; c++) row += ",\"s\",\"\"";
  const std::string text =
      "root\\app\\router:{\"value\":[[" + row + "]]}\r\nroot\\app\\output\\pst\\level:{\"value\":3}";
  // Zero-filled, so the copied text ends in a zero byte; the text must stay shorter than the
  // element.
  std::vector<uint8_t> element(static_cast<size_t>(core->presets->getElementSize()), 0);
  std::memcpy(element.data(), text.data(), text.size());
  core->presets->setElementAt(0, "Pro", element.data());
  LogCapture log;
  EXPECT_TRUE(core->preset->setValue("Pro"));
  EXPECT_TRUE(log.contains("W (NodeRouter): Invalid row 0 size = 27\n")) << log.text();
  EXPECT_FALSE(log.contains("ERROR (NodeRouter)")) << log.text();
  EXPECT_EQ(edtest::grid_blocks(core->router), kChain);
  // The level's line comes after the refused grid line, so this shows that the recall carries on
  // past it.
  EXPECT_FLOAT_EQ(core->level->getValue(), 3.0f);
}

TEST_F(CoreEdition, FullChainPresetFitsItsElement) {
  edtest::widen_values(core->preset);
  for (int c = 1; c < 5; c++) core->router->toggleLinkAt(0, c);  // fixed joints: refused, the text stays serial
  const std::string text = core->preset->presetToString();
  RecordProperty("preset_text_bytes", static_cast<int>(text.size()));
  // Strictly less, so the longest text allowed, 32767 characters, still leaves one of 32768 bytes
  // for a terminating zero.
  EXPECT_LT(text.size(), 32768u);
  LogCapture log;
  // The longest allowed name goes with the longest text, so both limits are tried in one save.
  core->preset->setValue(std::string(kListNameMax, 'F') + NodePreset::kSaveMarker);
  EXPECT_FALSE(log.contains("not saved")) << log.text();
  for (Node* n : edtest::subtree(System::appNode())) {
    if (n != core->preset && n != core->router->getRouter() && n->isParameter()) n->reset();
  }
  // If the resets had left the text unchanged, the match after the recall would prove nothing.
  ASSERT_NE(core->preset->presetToString(), text);
  core->preset->setValue(std::string(kListNameMax, 'F'));
  EXPECT_EQ(core->preset->presetToString(), text);
}

}  // namespace
