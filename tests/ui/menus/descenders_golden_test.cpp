// A node-tree menu whose names have descenders (g, y, p, q, Q) and a symbol, as a golden image: every glyph whole
// in its row.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/lvgl/LvTestSupport.h"
#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerNode.h"

namespace {

using pagetest::redraw;
using pagetest::send;

class Descenders : public pagetest::PageTest {};

TEST_F(Descenders, GoldenMenuWithDescenders) {
  pagetest::Nodes nodes;
  auto* folder = nodes.make<NodeItem>(nullptr, "settings", "Settings", "", "folder");
  nodes.make<NodeItem>(folder, "logo", "Logo", "Quay", "string");
  auto* system = nodes.make<NodeItem>(folder, "system", "System", "", "folder");
  nodes.make<NodeFloat>(system, "input", "Input", 0.0f, 1.0f, 0.5f, "", 0.1f, false, 2);
  nodes.make<NodeFloat>(folder, "decay", "Decay", 0.1f, 20.0f, 2.5f, "s", 0.5f, false, 1);
  nodes.make<NodeFloat>(folder, "mix", "Dry-Wet", 0.0f, 100.0f, 35.0f, "%", 1.0f, false, 0);
  nodes.make<NodeEnum>(folder, "type", "Parametric EQ", std::vector<const char*>{"Peaking", "High-pass"}, "Peaking");
  nodes.make<NodeItem>(folder, "update", "Update", "jpg", "string");
  new menutest::BasePage();
  new DrawerNode(folder);
  send({EVENT_ENC1_NEXT});
  redraw();
  EXPECT_TRUE(lvtest::frame_matches("tests/ui/golden/menu_descenders.png"));
}

}  // namespace
