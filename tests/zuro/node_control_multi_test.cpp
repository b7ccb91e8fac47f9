/*
 * Feeds raw bytes from two test sources into a controller node and checks the settings it builds,
 * the status it derives and the parameters it moves. The controller reads the registered sources
 * while it is constructed, so they have to exist first. A message passes the selected source, the
 * channel and the number before it becomes a status from 0 to 100, which each link then scales to
 * its own target. Tests that drive links publish the tree before they set a link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/ControlTestNodes.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeControlMulti.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"
#include "zuro/Utils.h"

namespace {
// Counted from 0, so an option's text equals the low four bits of the status byte it stands for.
const char* const kChannels[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"};

class NodeControlMultiTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  // Runs while the fixture's nodes still exist, so the published pointers into the tree are
  // cleared before the nodes go away. Storage is shared by the whole process and is emptied on
  // both sides, otherwise items of one test would be counted in the next.
  void TearDown() override {
    tree_anchors::publish(nullptr, nullptr, nullptr);
    Storage::resetForTest();
  }

  // Members are built in this order and destroyed in reverse: the registry reset encloses both
  // sources, and each parent outlives its children. Ctrl registers before MIDI, which gives MIDI
  // the index 1 expected below.
  ControlRegistryReset reset;
  Source ctrl{"ctrl", "Ctrl"};
  Source midi{"midi", "MIDI"};
  TestFolder root{nullptr, "root", "Root"};
  TestFolder app{&root, "app", "App"};
  TestFolder sys{&root, "sys", "System"};
  NodeEnum channel{&root, "midi_a", "MIDI Address", {kChannels, kChannels + 16}, "0"};
  TestFolder folder{&app, "ctl1", "Controller 1"};
  NodeFloat param{&app, "gain", "Gain", 0, 100, 50, "", 0.5f, false, 2};
  NodeOnOff enable{&app, "Enable", "OFF"};

  void publish() {
    param.setLinkable(true);
    enable.setLinkable(true);
    tree_anchors::publish(&root, &app, &sys);
  }
  // Sets one link: the target's path with each backslash doubled, then the limits in percent of
  // the target's range. The minimum may be larger than the maximum, which reverses the movement.
  static void linkTo(NodeControlMulti& c, int i, Node* target, float min, float max) {
    c.getLink(i)->setValue(ReplaceString(target->getPath(), "\\", "\\\\"));
    c.getMinimum(i)->setValue(min);
    c.getMaximum(i)->setValue(max);
  }
  // The upper half of the status byte holds the message type and the lower half the channel, so
  // 0xB3 is a control change on channel 3 counted from 0.
  void cc(uint8_t status, uint8_t number, uint8_t value) {
    uint8_t bytes[] = {status, number, value};
    midi.send(bytes, 3);
  }
  // An analog reading is one byte, 0 to 255, with neither channel nor number.
  void pedal(uint8_t value) { ctrl.send(&value, 1); }
};

// Walks the tree level by level: children join the end of the queue, so the three link folders are
// listed before the contents of the first one. The expected lists rely on this order.
std::vector<std::string> subtree_paths(Node* top) {
  std::vector<std::string> paths;
  std::vector<Node*> pending{top};
  while (!pending.empty()) {
    Node* n = pending.front();
    pending.erase(pending.begin());
    paths.push_back(n->getPath() + "|" + n->getDisplayName());
    for (Node* c : n->getChildren()) pending.push_back(c);
  }
  return paths;
}
}  // namespace

TEST_F(NodeControlMultiTest, SettingsFromTheRegisteredSources) {
  LogCapture log;
  NodeControlMulti c(&root, "multi1", "Controller", &channel, &folder, nullptr, 3);
  EXPECT_TRUE(log.contains("I (NodeControlMulti): multi1 - detected source ctrl Ctrl\n"));
  EXPECT_TRUE(log.contains("I (NodeControlMulti): multi1 - detected source midi MIDI CC\n"));
  EXPECT_EQ(c.getMidiSourceIndex(), 1);
  EXPECT_EQ(c.getSourceChoice()->getItemCount(), 2);
  EXPECT_STREQ(c.getSourceChoice()->getItemAt(0), "Ctrl");
  // The MIDI source is offered as "MIDI CC" although it was registered as "MIDI"; the choice is
  // set by this shown text.
  EXPECT_STREQ(c.getSourceChoice()->getItemAt(1), "MIDI CC");
  EXPECT_EQ(c.getSourceChoice()->getValue(), "MIDI CC");
  EXPECT_EQ(c.getDescription(), ",\"src\":\"\"");
  EXPECT_EQ(c.toString(), "");
  // The controller has no value of its own: it accepts the text and still reports an empty value.
  EXPECT_TRUE(c.fromString("anything"));
  EXPECT_EQ(c.getJSON(DESC_VALUE), "root\\multi1:{\"value\":\"\"}");

  // The settings live in the folder; ids and display names made at run time read back intact.
  EXPECT_EQ(subtree_paths(&folder), (std::vector<std::string>{
                                        "root\\app\\ctl1|Controller 1",
                                        "root\\app\\ctl1\\src|Source",
                                        "root\\app\\ctl1\\lrn|Learn",
                                        "root\\app\\ctl1\\opt1_address|Address",
                                        "root\\app\\ctl1\\_st|Status",
                                        "root\\app\\ctl1\\lnk1|Link 1",
                                        "root\\app\\ctl1\\lnk2|Link 2",
                                        "root\\app\\ctl1\\lnk3|Link 3",
                                        "root\\app\\ctl1\\lnk1\\min|Min Value",
                                        "root\\app\\ctl1\\lnk1\\max|Max Value",
                                        "root\\app\\ctl1\\lnk1\\lnk|Param",
                                        "root\\app\\ctl1\\lnk2\\min|Min Value",
                                        "root\\app\\ctl1\\lnk2\\max|Max Value",
                                        "root\\app\\ctl1\\lnk2\\lnk|Param",
                                        "root\\app\\ctl1\\lnk3\\min|Min Value",
                                        "root\\app\\ctl1\\lnk3\\max|Max Value",
                                        "root\\app\\ctl1\\lnk3\\lnk|Param",
                                    }));
  EXPECT_EQ(c.getAddress()->getValue(), 32.0f);
  EXPECT_EQ(c.getAddress()->getMin(), 32.0f);
  EXPECT_EQ(c.getMaximum(2)->getValue(), 100.0f);
  EXPECT_EQ(c.getLinkFolder(0)->getItemType(), std::string("vfolder_tc"));

  // A global controller stores its source, number and links, never learn or status.
  std::vector<std::string> stored;
  for (Storable* item : Storage::itemsSnapshot()) stored.push_back(item->storageName());
  // Source and address make 2, and three links with minimum, maximum and target make 9.
  EXPECT_EQ(stored.size(), 11u);
  for (const char* path : {"root\\app\\ctl1\\src", "root\\app\\ctl1\\opt1_address", "root\\app\\ctl1\\lnk2\\max",
                           "root\\app\\ctl1\\lnk3\\lnk"}) {
    EXPECT_NE(std::find(stored.begin(), stored.end(), path), stored.end()) << path;
  }
  for (const char* path : {"root\\app\\ctl1\\lrn", "root\\app\\ctl1\\_st"}) {
    EXPECT_EQ(std::find(stored.begin(), stored.end(), path), stored.end()) << path;
  }
}

// Generated ids of many controllers, made one after the other, all stay readable (run under AddressSanitizer).
TEST_F(NodeControlMultiTest, GeneratedTextsOutliveLaterControllers) {
  TestFolder second(&app, "ctl2", "Controller 2");
  TestFolder third(&app, "ctl3", "Controller 3");
  NodeControlMulti a(&root, "m1", "M1", &channel, &folder, nullptr, 3);
  // Twelve links bring in two-digit numbers, so ids of different lengths are made between those of
  // the other two controllers.
  NodeControlMulti b(&root, "m2", "M2", &channel, &second, nullptr, 12);
  NodeControlMulti c(&root, "m3", "M3", &channel, &third, nullptr, 3);
  for (NodeControlMulti* m : {&a, &b, &c}) {
    for (int i = 0; i < m->getLinkCount(); i++) {
      std::string number = std::to_string(i + 1);
      EXPECT_EQ(m->getLinkFolder(i)->getName(), "lnk" + number);
      EXPECT_EQ(m->getLinkFolder(i)->getDisplayName(), "Link " + number);
      EXPECT_EQ(m->getLink(i)->getPath(), m->getLinkFolder(i)->getPath() + "\\lnk");
    }
    EXPECT_STREQ(m->getAddress()->getName(), "opt1_address");
  }
  EXPECT_EQ(subtree_paths(&folder).size(), 17u);
  // The walk ends at the deepest level, so the last entry is the target setting of the last link.
  EXPECT_EQ(subtree_paths(&second).back(), "root\\app\\ctl2\\lnk12\\lnk|Param");
}

TEST_F(NodeControlMultiTest, LearnTakesTheNextControlChangeOnTheChannel) {
  NodeControlMulti c(&root, "multi", "Controller", &channel, &folder, nullptr, 3);
  struct Case {
    uint8_t status, number;
    float address;
    const char* learnAfter;
  } cases[] = {
      {0xB1, 40, 32, "ON"},                           // another channel: still learning
      {0xC0, 40, 32, "ON"},                           // not a control change
      {0xB0, 40, 40, "OFF"},   {0xB0, 7, 32, "OFF"},  // the number node's range starts at 32
      {0xB0, 127, 127, "OFF"},
  };
  for (const auto& k : cases) {
    // Every row starts from the lowest number with learn switched on, so no row depends on what an
    // earlier one learned.
    c.getAddress()->setValue(32);
    c.getLearn()->setValue("ON");
    if (k.status == 0xC0) {
      // A program change has only two bytes, so it cannot go through cc().
      uint8_t pc[] = {0xC0, k.number};
      midi.send(pc, 2);
    } else {
      cc(k.status, k.number, 90);
    }
    EXPECT_EQ(c.getAddress()->getValue(), k.address) << int(k.number);
    EXPECT_EQ(c.getLearn()->getValue(), k.learnAfter) << int(k.number);
    EXPECT_EQ(c.getStatus()->getValue(), 0.0f);  // learning moves nothing
  }
}

TEST_F(NodeControlMultiTest, StatusDrivesLinksWithinTheirLimits) {
  publish();
  NodeControlMulti c(&root, "multi", "Controller", &channel, &folder, nullptr, 3);
  NodeFloat other(&app, "other", "Other", 0, 10, 5, "", 0.5f, false, 2);
  other.setLinkable(true);
  linkTo(c, 0, &param, 20, 80);
  // With limits 100 to 0 on a range of 0 to 10, status 100 gives 0 and status 0 gives 10. The
  // unused link between the two must not stop the later one.
  linkTo(c, 2, &other, 100, 0);  // reversed; link 2 stays empty
  c.getAddress()->setValue(40);

  // Rows build on each other: an ignored message has to leave the values of the row before. For 64
  // the status is 64 * 100 / 127 = 50.4, so param goes to 20 + 60 * 0.504 = 50.2 and other to 10 -
  // 5.04 = 4.96.
  struct Case {
    std::vector<uint8_t> message;
    float status, param, other;
  } cases[] = {
      {{0xB0, 40, 127}, 100, 80, 0},
      {{0xB0, 40, 0}, 0, 20, 10},
      {{0xB0, 41, 127}, 0, 20, 10},     // another number
      {{0xB3, 40, 127}, 0, 20, 10},     // another channel
      {{0xB0, 40, 127, 0}, 0, 20, 10},  // not a 3-byte message
      {{0xF8}, 0, 20, 10},              // the clock of the MIDI source
      {{0xB0, 40, 64}, 64 * 100.0f / 127, 20 + 60 * 64.0f / 127, 10 - 10 * 64.0f / 127},
  };
  for (const auto& k : cases) {
    midi.send(const_cast<uint8_t*>(k.message.data()), static_cast<int>(k.message.size()));
    EXPECT_NEAR(c.getStatus()->getValue(), k.status, 0.06) << int(k.message[0]);
    EXPECT_NEAR(param.getValue(), k.param, 0.06) << int(k.message[0]);
    EXPECT_NEAR(other.getValue(), k.other, 0.01) << int(k.message[0]);
  }
  pedal(255);  // the pedal is not the selected source
  EXPECT_NEAR(c.getStatus()->getValue(), 64 * 100.0f / 127, 0.06);
}

TEST_F(NodeControlMultiTest, AnalogSourceByIdentity) {
  publish();
  NodeControlMulti c(&root, "multi", "Controller", &channel, &folder, nullptr, 3);
  linkTo(c, 1, &param, 0, 100);
  c.getSourceChoice()->setValue("Ctrl");
  // Set to the number used by the control change further down, so that only the choice of source
  // can be what rejects it.
  c.getAddress()->setValue(40);
  pedal(255);
  EXPECT_FLOAT_EQ(c.getStatus()->getValue(), 100.0f);
  EXPECT_FLOAT_EQ(param.getValue(), 100.0f);
  pedal(0);
  EXPECT_FLOAT_EQ(c.getStatus()->getValue(), 0.0f);
  // 51 / 255 is one fifth, hence status 20.
  pedal(51);
  EXPECT_NEAR(c.getStatus()->getValue(), 20.0f, 0.01);
  cc(0xB0, 40, 127);  // MIDI is ignored while the pedal is selected
  EXPECT_NEAR(c.getStatus()->getValue(), 20.0f, 0.01);

  // The same name in another text is not the registered source.
  char copy[] = "ctrl";
  uint8_t value = 255;
  // Sources are told apart by the address of their id text, not by its letters. A full reading of
  // 255 would show as 100 if the copy were taken for the pedal.
  c.receiveFromSource(copy, &value, 1);
  EXPECT_NEAR(c.getStatus()->getValue(), 20.0f, 0.01);
}

TEST_F(NodeControlMultiTest, EnumLinksToggleOrPickAnOption) {
  publish();
  const char* three[] = {"a", "b", "c"};
  NodeEnum mode(&app, "mode", "Mode", {three[0], three[1], three[2]}, "b");
  mode.setLinkable(true);
  NodeControlMulti c(&root, "multi", "Controller", &channel, &folder, nullptr, 3);
  c.getSourceChoice()->setValue("Ctrl");
  // Limits of 0 and 0 would pin a scaled value, yet the switch still reacts: it follows the status
  // itself.
  linkTo(c, 0, &enable, 0, 0);
  linkTo(c, 1, &mode, 0, 100);

  // Static because a lambda without captures can still reach it; the separate assignment clears it
  // when the test is repeated in one process.
  static int toggles;
  toggles = 0;
  enable.setOnChange([](Node*) { toggles++; });
  // Status after each reading: 0, 60, 80, 20, 50, 49, 100.
  struct Case {
    uint8_t reading;
    int toggles;
    const char* enable;
    const char* mode;
  } cases[] = {
      {0, 0, "OFF", "c"},   {153, 1, "ON", "b"},  {204, 1, "ON", "a"}, {51, 1, "ON", "c"},
      {128, 2, "OFF", "b"}, {125, 2, "OFF", "b"}, {255, 3, "ON", "a"},
  };
  for (const auto& k : cases) {
    pedal(k.reading);
    EXPECT_EQ(toggles, k.toggles) << int(k.reading);
    EXPECT_EQ(enable.getValue(), k.enable) << int(k.reading);
    EXPECT_EQ(mode.getValue(), k.mode) << int(k.reading);
  }
}

TEST_F(NodeControlMultiTest, WithoutSourcesNothingIsBuilt) {
  // Drops the sources that the fixture has already registered.
  Control::resetForTest();
  LogCapture log;
  NodeControlMulti c(&root, "multi", "Controller", &channel, &folder, nullptr, 3);
  EXPECT_EQ(log.text(), "ERROR (NodeControlMulti): No detected source\n");
  EXPECT_EQ(folder.childrenCount(), 0);
  EXPECT_EQ(c.getSourceChoice(), nullptr);
  uint8_t bytes[] = {0xB0, 32, 127};
  // With no settings built, a message that still arrives has to be ignored without touching the
  // absent nodes.
  c.receiveFromSource("midi", bytes, 3);
}

TEST_F(NodeControlMultiTest, PedalOnlyUnitHasNoAddress) {
  Control::resetForTest();
  Source onlyCtrl("ctrl", "Ctrl");
  NodeControlMulti c(&root, "multi", "Controller", &channel, nullptr, nullptr, 1);
  EXPECT_EQ(c.getMidiSourceIndex(), -1);
  // The number setting belongs to MIDI alone, so without that source the getter gives null and
  // callers have to check it.
  EXPECT_EQ(c.getAddress(), nullptr);
  EXPECT_EQ(c.getSourceChoice()->getValue(), "Ctrl");
  // Without a folder the settings sit beside the controller.
  EXPECT_EQ(root.childrenAt(root.childrenCount() - 1)->getPath(), "root\\lnk1");
  // The status follows the pedal even though no link has a target.
  uint8_t value = 255;
  onlyCtrl.send(&value, 1);
  EXPECT_FLOAT_EQ(c.getStatus()->getValue(), 100.0f);
}
