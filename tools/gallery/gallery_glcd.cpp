// The pages that draw only into the monochrome buffer, shown at twice its size.
#include <string>
#include <vector>

#include "tools/gallery/Gallery.h"
#include "ui/menus/DrawerArray.h"
#include "ui/menus/DrawerGlcdPages.h"
#include "ui/menus/DrawerPopup.h"
#include "zuro/Event.h"
#include "zuro/NodeArray.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/System.h"

using gallery::send;
using gallery::Tree;

namespace {
// Passed by address to the colour editor. The runner draws the page after the body has returned,
// so the string cannot be a local of the body.
std::string g_colour;

// Both callers run in the one process of Tree::None and hang their curve on the same app node, so
// each passes an id of its own.
NodeArray* demoCurve(const char* id, const char* xUnit, float xStep) {
  auto* curve = new NodeArray(System::appNode(), id, "Fan curve", 16, 0.0f, 100.0f, "%", 0, NodeArray::EncB2D0, 0.0f,
                              xStep, xUnit);
  const float points[] = {22, 25, 31, 30, 36, 38, 35, 33, 27, 24};
  // The value comes first and the index second: 22 goes to index 0, 24 to index 9. The count must
  // follow the length of points.
  for (int i = 0; i < 10; i++) curve->setValueAt(points[i], i);
  return curve;
}
}  // namespace

QV_GALLERY_PAGE(glcd_array_items, "glcd_array_editor", Tree::None) {
  // The runner clears this request before each body, so a page here that left it out would be
  // saved as the colour screen.
  gallery::showGlcd();
  new DrawerArray(demoCurve("curve_items", "s", 30.0f));
}

QV_GALLERY_PAGE(glcd_array_value, "glcd_array_editor_value", Tree::None) {
  gallery::showGlcd();
  new DrawerArray(demoCurve("curve_value", "Hz", 100.0f));
  // One event per send(), so each step back is dispatched before the next is queued.
  for (int i = 0; i < 9; i++) send({EVENT_ENC1_PREV});
}

QV_GALLERY_PAGE(glcd_colour, "glcd_colour_editor", Tree::None) {
  gallery::showGlcd();
  g_colour = "40A0E0";
  new DrawerColor("Preset colour", &g_colour);
  send({EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(glcd_fast, "glcd_quick_slider", Tree::None) {
  gallery::showGlcd();
  new DrawerFastNodes();
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(glcd_float_on, "glcd_float_popup", Tree::None) {
  gallery::showGlcd();
  auto* level = new NodeFloat(System::appNode(), "glcd_level", "Level", 0.0f, 10.0f, 6.5f, "", 1.0f, false, 1);
  // No enable node is given here (nullptr); the page below passes one that stands at OFF.
  new DrawerNodeFloat(level, EVENT_ENC4_NEXT, EVENT_ENC4_PREV, 5, "Level", nullptr, EVENT_ENC4_RELEASE, "ON");
}

QV_GALLERY_PAGE(glcd_float_off, "glcd_float_popup_off", Tree::None) {
  gallery::showGlcd();
  auto* folder = new NodeItem(System::appNode(), "glcd_fx", "Fx", "", "folder");
  auto* onOff = new NodeEnum(folder, "on_off", "Enable", {"OFF", "ON"}, "OFF");
  auto* level = new NodeFloat(folder, "mix", "Mix", 0.0f, 10.0f, 6.5f, "", 1.0f, false, 1);
  new DrawerNodeFloat(level, EVENT_ENC4_NEXT, EVENT_ENC4_PREV, 5, "Mix", onOff, EVENT_ENC4_RELEASE, "ON");
}

QV_GALLERY_PAGE(glcd_popup, "glcd_popup", Tree::None) {
  gallery::showGlcd();
  // Static because the popup gets its address and is still drawn after the body has returned.
  static int answer = 0;
  new DrawerPopup("Delete?", "Block 3", DrawerPopup::kBackOkSave, &answer);
  send({EVENT_ENC1_NEXT});
}
