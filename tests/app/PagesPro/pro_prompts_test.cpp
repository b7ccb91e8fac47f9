// The PRO edition's row of the save and discard prompts both editions share (tests/app/PagesPrompts.h). On the PRO
// home page BROWSE held and turned steps the presets, and its release reaches the question that the step opened.
#include <gtest/gtest.h>

#include "app/EditionPages.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesPrompts.h"
#include "zuro/NodeEnum.h"
#include "zuro/System.h"

namespace edprompts {
namespace {

Unit open_pro() {
  PlenxPro* pro = edtest::edition<PlenxPro>();
  return {pro->preset, pro->presets};
}

void pro_start_pages() {
  make_pro_pages(edtest::edition<PlenxPro>(), System::appNode());
}

void prepare_pro() {
  PlenxPro* pro = edtest::edition<PlenxPro>();
  pro->tuner->getOnOff()->setValue("OFF");
  pro->tempo->manualReset();
}

INSTANTIATE_TEST_SUITE_P(Pro, EditionPrompts,
                         ::testing::Values(Edition{"Pro",
                                                   open_pro,
                                                   pro_start_pages,
                                                   prepare_pro,
                                                   "p",
                                                   3,
                                                   {EVENT_ENC1_PRESS, EVENT_ENC1_NEXT},
                                                   {EVENT_ENC1_RELEASE},
                                                   false}),
                         edition_name);

}  // namespace
}  // namespace edprompts
