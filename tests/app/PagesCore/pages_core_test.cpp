// The CORE edition's pages on the whole edition: the stack at start, the footswitch modes with their long press,
// knob 1's preset stepping with the discard prompt, the slider pages, the chain page's knob page and what passes
// through it, and what the home page draws.
#include <gtest/gtest.h>

#include <string>

#include "app/EditionPages.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxCore.h"
#include "audio/AudioRouter.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "ui/pages/CoreChain.h"
#include "ui/ui_fonts.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/System.h"

namespace {

using edpages::redraw;
using edpages::send;
using edpages::shows;
using edpages::ticks;

class CorePages : public ::testing::Test {
 protected:
  void SetUp() override {
    core = edtest::edition<PlenxCore>();
    keeper.take();
    // The two pages of the start, fresh for every test (see the PRO page tests).
    edpages::fresh_start_pages([this] { make_core_pages(core, System::appNode(), System::rootNode()); });
    for (int i = 0; i < 6; i++) core->presets->setElementAt(i, "c" + std::to_string(i), nullptr);
    core->preset->setValue("c0");
    core->tuner->getOnOff()->setValue("OFF");
    core->onOff->setValue("ON");
    mode()->setValue("A-B-C");
    ticks(45);
  }
  void TearDown() override {
    for (int i = 0; i < 6; i++) core->presets->deleteAt(i);
    mode()->setValue("A-B-C");
    keeper.putBack();
  }
  NodeEnum* mode() { return edtest::node_as<NodeEnum>("root\\settings\\misc\\fsw_mode"); }
  int index() { return core->preset->getIndex(); }
  const lvqv::RenderedObject* big() {
    static lvqv::RenderedObject found;
    redraw();
    for (const auto& r : lvqv::rendered_of("label")) {
      if (r.font == &ui_font_arzet_light102) {
        found = r;
        return &found;
      }
    }
    return nullptr;
  }

  PlenxCore* core = nullptr;
  edtest::UnitKeeper keeper;
};

TEST_F(CorePages, StackAtStartIsHomeAndTuner) {
  EXPECT_EQ(EventDispatcher::elements(), 2);
  redraw();
  EXPECT_TRUE(shows("01A")) << edpages::all_texts();
  EXPECT_TRUE(shows("c0"));
  EXPECT_TRUE(shows("Preset"));
  EXPECT_TRUE(shows("Volume"));
  EXPECT_TRUE(shows("Gain"));
}

TEST_F(CorePages, FootswitchModes) {
  const struct {
    const char* mode;
    int start;
    int expected;
  } cases[] = {{"A-B-C", 5, 3}, {"A-B-C", 3, 4}, {"A-B-C", 4, 5}, {"A-B", 3, 4},
               {"A-B", 4, 3},   {"A-B", 5, 3},   {"A-B", 0, 1}};
  for (const auto& c : cases) {
    mode()->setValue(c.mode);
    core->preset->setByIndex(c.start);
    send({EVENT_FS1_PRESS, EVENT_FS1_RELEASE});
    EXPECT_EQ(index(), c.expected) << c.mode << " from " << c.start;
  }
  // No preset selected: the first position.
  core->preset->setValue("");
  core->presets->setElementAt(7, "c7", nullptr);
  core->preset->setValue("c7");
  core->presets->deleteAt(7);
  ASSERT_LT(index(), 0);
  EXPECT_EQ(big()->text, "---");
  send({EVENT_FS1_PRESS});
  EXPECT_EQ(index(), 0);
}

TEST_F(CorePages, OnOffModeAndLongPressUndoesThePress) {
  mode()->setValue("ON/OFF");
  EXPECT_EQ(edpages::rgb(big()->text_color), 0x00AA00u) << "the preset colour";
  send({EVENT_FS1_PRESS});
  EXPECT_TRUE(core->onOff->isValue("OFF"));
  EXPECT_EQ(edpages::rgb(big()->text_color) & 0xF8FCF8u, 0x555555u & 0xF8FCF8u) << "grey while off";
  send({EVENT_FS1_LONG});
  EXPECT_TRUE(core->onOff->isValue("ON")) << "the long press restores the switch";
  EXPECT_TRUE(core->tuner->getOnOff()->isValue("ON"));
  redraw();
  EXPECT_TRUE(shows("Tuner"));
  send({EVENT_FS1_LONG_RELEASE, EVENT_FS1_RELEASE});
  EXPECT_TRUE(core->tuner->getOnOff()->isValue("OFF"));

  mode()->setValue("A-B-C");
  core->preset->setByIndex(1);
  send({EVENT_FS1_PRESS});
  EXPECT_EQ(index(), 2);
  send({EVENT_FS1_LONG});
  EXPECT_EQ(index(), 1);
  send({EVENT_FS1_LONG_RELEASE, EVENT_FS1_RELEASE});
}

TEST_F(CorePages, KnobOneStepsNonEmptyPresetsAndStopsAtTheEnds) {
  core->presets->deleteAt(2);
  send({EVENT_ENC2_NEXT});
  EXPECT_EQ(index(), 1);
  send({EVENT_ENC2_NEXT});
  EXPECT_EQ(index(), 3) << "the empty slot is skipped";
  for (int i = 0; i < 5; i++) send({EVENT_ENC2_NEXT});
  EXPECT_EQ(index(), 5);
  for (int i = 0; i < 9; i++) send({EVENT_ENC2_PREV});
  EXPECT_EQ(index(), 0);
}

TEST_F(CorePages, DiscardPromptBackOkSave) {
  Node* gain = edtest::node("root\\app\\amp\\gain");
  ASSERT_NE(gain, nullptr);
  gain->edit(true);
  ASSERT_TRUE(core->preset->isEdited());
  // Back keeps everything.
  // The knob turn first, then the answer that the prompt's modal loop takes from the queue.
  edpages::queue({EVENT_ENC2_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  edpages::pump();
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(core->preset->isEdited());
  // Ok steps on and drops the edits.
  edpages::queue({EVENT_ENC2_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  edpages::pump();
  EXPECT_EQ(index(), 1);
  EXPECT_FALSE(core->preset->isEdited());
  // Save stores the edits under the current name and then moves on.
  gain->edit(true);
  const std::string edited = gain->toString();
  edpages::queue({EVENT_ENC2_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  edpages::pump();
  EXPECT_EQ(index(), 2);
  core->preset->setByIndex(1);
  EXPECT_EQ(gain->toString(), edited) << "saved into c1";
  gain->reset();
}

TEST_F(CorePages, SliderPagesCycleAndTimeOut) {
  Node* low = edtest::node("root\\app\\amp\\low");
  ASSERT_NE(low, nullptr);
  send({EVENT_ENC3_RELEASE});
  redraw();
  EXPECT_TRUE(shows("Low")) << edpages::all_texts();
  const std::string before = low->toString();
  send({EVENT_ENC2_NEXT});
  EXPECT_NE(low->toString(), before) << "knob 1 edits the page's left node";
  EXPECT_EQ(index(), 0);
  send({EVENT_ENC2_PREV});
  send({EVENT_ENC3_RELEASE});
  redraw();
  EXPECT_TRUE(shows("Dry-Wet")) << edpages::all_texts();
  send({EVENT_ENC3_RELEASE});
  redraw();
  EXPECT_TRUE(shows("Preset")) << "three clicks return to the main page";
  // A page left alone returns after 40 ticks; a click of knob 1 at once.
  send({EVENT_ENC3_RELEASE});
  ticks(39);
  redraw();
  EXPECT_TRUE(shows("Low"));
  ticks(1);
  redraw();
  EXPECT_TRUE(shows("Preset"));
  send({EVENT_ENC3_RELEASE, EVENT_ENC2_RELEASE});
  redraw();
  EXPECT_TRUE(shows("Preset"));
}

TEST_F(CorePages, ChainPageKnobPageAndPassThrough) {
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  ASSERT_EQ(EventDispatcher::elements(), 3);
  redraw();
  EXPECT_TRUE(shows("Master")) << edpages::all_texts();
  EXPECT_TRUE(shows("Edit..."));
  EXPECT_TRUE(shows("01A"));
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});  // the amp
  redraw();
  const std::vector<Node*> fast = ChainRow::getFastNodes(core->router->getBlockAt(0, 2));
  ASSERT_GE(fast.size(), 4u);
  EXPECT_TRUE(shows(fast[0]->getDisplayName())) << edpages::all_texts();
  send({EVENT_ENC3_RELEASE});
  redraw();
  EXPECT_TRUE(shows(fast[2]->getDisplayName())) << edpages::all_texts();
  EXPECT_TRUE(shows(fast[3]->getDisplayName()));
  // Fixed cells on CORE: nothing can be lifted or removed.
  const auto before = edtest::grid_blocks(core->router);
  send({EVENT_ENC1_PRESS, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  EXPECT_EQ(edtest::grid_blocks(core->router), before);
  // The press could not lift the fixed amp; the turn moved on and the release opened that block's editor.
  EXPECT_EQ(EventDispatcher::elements(), 4);
  send({EVENT_ENC2_RELEASE});
  // The footswitch reaches the home page under the chain page.
  send({EVENT_FS1_PRESS});
  EXPECT_EQ(index(), 1);
  send({EVENT_FS1_RELEASE, EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

}  // namespace
