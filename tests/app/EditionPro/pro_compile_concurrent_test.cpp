// compile() on its own thread while the pages, the protocol and the control sources change the master settings
// and the pedal position on theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "app/PlenxProBsp.h"
#include "tests/app/EditionHarness.h"
#include "zuro/NodeBlock.h"

namespace {

using ProCompileConcurrent = edtest::EditionTest<PlenxPro>;

TEST_F(ProCompileConcurrent, SettingsChangeWhileCompiling) {
  PlenxPro* pro = unit;
  std::atomic<bool> done{false};
  std::thread compiler([&] {
    while (!done.load()) pro->compile();
  });
  std::thread pedal([&] {
    for (int i = 0; i < 2000; i++) pro->bsp->pedalValue = static_cast<float>(i % 101) / 100.0f;
  });
  for (int i = 0; i < 300; i++) {
    pro->vol->setValue(static_cast<float>(i % 100));
    pro->level->setValue(static_cast<float>(i % 40 - 20));
    pro->color->setValue(i % 2 ? "FF8000" : "123456");
    pro->lift->setValue(i % 2 ? "ON" : "OFF");
    pro->headp->setValue(i % 3 ? "STEREO" : "MONO/L");
    pro->encoder->setValue(i % 2 ? "CCW" : "CW");
    pro->hlv->setValue(static_cast<float>(i % 50));
    pro->tuner->getOnOff()->setValue(i % 5 ? "OFF" : "ON");
  }
  pedal.join();
  done = true;
  compiler.join();

  pro->bsp->pedalValue = 0.5f;
  pro->encoder->setValue("CCW");
  pro->hlv->setValue(30.0f);
  pro->compile();
  EXPECT_TRUE(pro->bsp->ccw.load());
  EXPECT_FLOAT_EQ(pro->bsp->heel.load(), 0.3f);
  EXPECT_FLOAT_EQ(pro->clvl->getValue(), 50.0f);

  // Back to a fresh unit's settings for the tests that share the process.
  for (Node* n : {static_cast<Node*>(pro->vol), static_cast<Node*>(pro->level), static_cast<Node*>(pro->color),
                  static_cast<Node*>(pro->lift), static_cast<Node*>(pro->headp), static_cast<Node*>(pro->encoder),
                  static_cast<Node*>(pro->hlv), static_cast<Node*>(pro->tuner->getOnOff())}) {
    n->reset();
  }
  pro->bsp->pedalValue = 0.0f;
  pro->compile();
}

}  // namespace
