// Which parameter each knob turns on the PRO edition: on a chain cell the selected block's quick-access parameters,
// on the home page its own four knob parameters or, while an assign overlay shows, those of the assigned block.
// The expected node of each knob is written out per block from the rules for quick-access parameters (the block's
// on/off switch left out, hidden parameters left out, tempo-synchronised time folders left out with everything in
// them, a parameter folder's own parameters taken in order without its on/off switch), not computed by the code
// under test; a turn must change that node and nothing else of the unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "audio/AudioRouter.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/app/PagesProbe.h"
#include "ui/pages/Chain.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/System.h"

namespace {

using edpages::send;

constexpr int kNext[4] = {EVENT_ENC2_NEXT, EVENT_ENC3_NEXT, EVENT_ENC4_NEXT, EVENT_ENC5_NEXT};
constexpr int kPrev[4] = {EVENT_ENC2_PREV, EVENT_ENC3_PREV, EVENT_ENC4_PREV, EVENT_ENC5_PREV};

class ProKnobs : public ::testing::Test {
 protected:
  void SetUp() override {
    pro = edtest::edition<PlenxPro>();
    keeper.take();
    edpages::close_above(3);
    pro->tuner->getOnOff()->setValue("OFF");
    pro->tempo->manualReset();
    edpages::ticks(45);
    pro->router->loadDefaultChain();
    pro->assign[0]->setValue("0_2");
    pro->assign[1]->setValue("0_5");
    pro->assign[2]->setValue("0_11");
    pro->assign[3]->setValue("0_12");
  }
  void TearDown() override { keeper.putBack(); }

  // Turns knob k one step (forward, or back when the parameter is at its top); the step must change exactly
  // `expected` (a full path) among every value of the application. The value is put back afterwards.
  void expectKnobEdits(int k, const std::string& expected, const std::string& where) {
    edprobe::Restore keep(edtest::node(expected));
    const auto before = edprobe::values(System::appNode());
    send({kNext[k]});
    auto after = edprobe::values(System::appNode());
    if (edprobe::changed(before, after).empty()) {
      send({kPrev[k]});
      after = edprobe::values(System::appNode());
    }
    EXPECT_EQ(edprobe::changed(before, after), std::vector<std::string>{expected}) << where << ", knob " << k + 1;
  }

  PlenxPro* pro = nullptr;
  edtest::UnitKeeper keeper;
};

// Cells of the default chain and the parameter each of the four knobs turns there. "-" : the knob's parameter is
// a model selector over an empty list (a turn has nothing to select), not checked.
struct CellKnobs {
  int column;
  const char* block;
  const char* knobs[4];
};
const CellKnobs kCells[] = {
    // Plain parameters in order, the on/off switch first in the block left out.
    {0, "gate", {"threshold", "attack", "release", "hysteresis"}},
    // Hidden threshold and ratio are skipped.
    {3, "comp", {"sensitivity", "makeup", "attack", "release"}},
    // The tempo-synchronised rate folder is skipped whole.
    {4, "mod_pre", {"mode", "dpth", "mix", "lvl"}},
    {11, "delay", {"fdbk", "mix", "lvl", "tcfolder\\analog"}},
    // Parameter folders give their own parameters, each without its on/off switch.
    {2, "exp", {"vfold\\vol", "vfold\\boost", "wfolder\\mode", "wfolder\\pos"}},
    {12, "reverb", {"mode", "decay", "mix", "lvl"}},
    {5, "drive", {"-", "gain", "lvl", "low"}},
    {7, "ir", {"-", "lo_cut", "hi_cut", "blend"}},
};

TEST_F(ProKnobs, OnAChainCellTheKnobsTurnTheBlocksQuickParameters) {
  auto* chain = new Chain(System::appNode(), nullptr, pro->preset, pro->level, pro->vol, pro->assign, pro->router);
  (void)chain;
  send({EVENT_ENC1_NEXT});
  int cursor = 0;
  for (const auto& cell : kCells) {
    while (cursor < cell.column) {
      send({EVENT_ENC1_NEXT});
      cursor++;
    }
    while (cursor > cell.column) {
      send({EVENT_ENC1_PREV});
      cursor--;
    }
    ASSERT_EQ(pro->router->getBlockAt(0, cell.column)->getName(), std::string(cell.block));
    for (int k = 0; k < 4; k++) {
      if (std::string(cell.knobs[k]) == "-") continue;
      expectKnobEdits(k, std::string("root\\app\\") + cell.block + "\\" + cell.knobs[k], cell.block);
    }
  }
  // An empty cell: the knobs change nothing.
  while (cursor < 9) {
    send({EVENT_ENC1_NEXT});
    cursor++;
  }
  ASSERT_EQ(pro->router->getBlockAt(0, 9), nullptr);
  const auto before = edprobe::values(System::appNode());
  send({EVENT_ENC2_NEXT, EVENT_ENC3_NEXT, EVENT_ENC4_NEXT, EVENT_ENC5_NEXT});
  EXPECT_EQ(edprobe::changed(before, edprobe::values(System::appNode())), std::vector<std::string>{});
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3);
}

TEST_F(ProKnobs, OnTheHomePageTheKnobsTurnTheirOwnParameters) {
  // The edition gives the four knobs the amp's low, mid, treble and gain.
  const char* own[4] = {"root\\app\\amp\\low", "root\\app\\amp\\mid", "root\\app\\amp\\treble", "root\\app\\amp\\gain"};
  for (int k = 0; k < 4; k++) expectKnobEdits(k, own[k], "home");
}

TEST_F(ProKnobs, WithAnAssignOverlayTheKnobsTurnTheAssignedBlock) {
  // Knob n's click shows the block of assign item n; every knob then turns that block's quick parameter n.
  const struct {
    int click;
    const char* block;
    const char* knobs[4];
  } cases[] = {
      {EVENT_ENC2_RELEASE, "exp", {"vfold\\vol", "vfold\\boost", "wfolder\\mode", "wfolder\\pos"}},
      {EVENT_ENC4_RELEASE, "delay", {"fdbk", "mix", "lvl", "tcfolder\\analog"}},
      {EVENT_ENC5_RELEASE, "reverb", {"mode", "decay", "mix", "lvl"}},
  };
  for (const auto& c : cases) {
    send({c.click});
    for (int k = 0; k < 4; k++) expectKnobEdits(k, std::string("root\\app\\") + c.block + "\\" + c.knobs[k], c.block);
  }
  // After 40 ticks without a turn the overlay is gone and the knobs are the page's own again.
  edpages::ticks(40);
  expectKnobEdits(0, "root\\app\\amp\\low", "home after the overlay");
  // An assign item naming an empty cell clears the overlay at once.
  send({EVENT_ENC5_RELEASE});
  pro->assign[0]->setValue("0_9");
  send({EVENT_ENC2_RELEASE});
  expectKnobEdits(3, "root\\app\\amp\\gain", "home, assign on an empty cell");
}

}  // namespace
