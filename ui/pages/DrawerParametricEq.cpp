/*
 * Shows a four-band equaliser as a response graph with one marker per band and four sliders for
 * the selected band. The constructor finds the parameter nodes by name; events edit those nodes or
 * move the selection, and draw computes the whole picture again from their values. The cursor
 * equals the selected band from 0 to 3, while -1 and -2 stand for the inherited link and trash
 * rows, during which the band selection is kept. Nodes that were not found are null, and the code
 * here checks for that before using them.
 */
#include "ui/pages/DrawerParametricEq.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/Effects/ParametricEq.h"
#include "audio/AudioRouter.h"
#include "ui/kit/MenuFrame.h"
#include "ui/kit/ParamWidgets.h"
#include "ui/pages/PageParts.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

// Rounds halves away from zero, like the layout was designed with.
int roundAway(float v) {
  return static_cast<int>(std::round(v));
}

// The first child with the given name decides: if its type string or its class does not fit, the
// result is null and no later child is tried.
template <class T>
T* childOfType(Node* parent, const char* id, const char* type) {
  for (Node* c : parent->getChildren()) {
    if (std::strcmp(c->getName(), id) == 0) {
      return std::strcmp(c->getType(), type) == 0 ? dynamic_cast<T*>(c) : nullptr;
    }
  }
  return nullptr;
}

}  // namespace

bool DrawerParametricEq::isCompatible(NodeBlock* block) {
  // The count is checked first because the module is read from index 1, which needs at least two
  // children.
  if (block == nullptr || block->childrenCount() <= 1) return false;
  Node* second = block->childrenAt(1);
  auto* item = dynamic_cast<NodeItem*>(second);
  return item != nullptr && std::strcmp(second->getType(), "item") == 0 &&
         std::strcmp(item->getItemType(), "module") == 0 && item->getValue() == "eq_par";
}

DrawerParametricEq::DrawerParametricEq(NodeBlock* block, AudioRouter* router, int row, int column)
    : DrawerBlock(block, router, row, column) {
  // Only a compatible block supplies the module; draw falls back to the inherited menu when it is
  // null.
  if (isCompatible(block)) module = dynamic_cast<NodeItem*>(block->childrenAt(1));
  if (block != nullptr) enable = childOfType<NodeEnum>(block, "on_off", "enum");
  if (module != nullptr) {
    for (int i = 0; i < 4; i++) {
      // One buffer is reused for each name. For i = 2 the lookups are freq_2, band_2, q_2, type_2
      // and slope_2; note that the gain node is the one called band_2.
      char id[16];
      std::snprintf(id, sizeof id, "freq_%d", i);
      freq[i] = childOfType<NodeFloat>(module, id, "float");
      std::snprintf(id, sizeof id, "band_%d", i);
      gain[i] = childOfType<NodeFloat>(module, id, "float");
      std::snprintf(id, sizeof id, "q_%d", i);
      q[i] = childOfType<NodeFloat>(module, id, "float");
      std::snprintf(id, sizeof id, "type_%d", i);
      type[i] = childOfType<NodeEnum>(module, id, "enum");
      std::snprintf(id, sizeof id, "slope_%d", i);
      slope[i] = childOfType<NodeEnum>(module, id, "enum");
    }
  }
  setCursor(band);
}

// Adds the bands in dB, which equals multiplying their gains in series: +6 dB and -2 dB at the
// same frequency give +4 dB. A band lacking any of its five nodes counts as 0 dB.
float DrawerParametricEq::responseDb(float f) const {
  float sum = 0.0f;
  for (int b = 0; b < 4; b++) {
    if (freq[b] == nullptr || gain[b] == nullptr || q[b] == nullptr || type[b] == nullptr || slope[b] == nullptr)
      continue;
    const std::string t = type[b]->toString();
    const std::string s = slope[b]->toString();
    sum +=
        ParametricEq::responseDb(t.c_str(), s.c_str(), freq[b]->getValue(), gain[b]->getValue(), q[b]->getValue(), f);
  }
  return sum;
}

// Logarithmic axis: 50 Hz falls on x = 30 and 20 kHz on x = 311. For 10 kHz, ln(200) * 46.9 is
// about 248.5, just under the half, so the result is 30 + 248 = 278.
int DrawerParametricEq::frequencyToX(float f) const {
  const float c = std::clamp(f, 50.0f, 20000.0f);
  return 30 + roundAway(std::log(c * 0.02f) * 46.90005f);
}

// The plot is 80 pixels high between +range and -range. With a range of 10, +10 dB gives y = 43, 0
// dB gives 83 and -10 dB gives 123; values beyond are held at the edge. The range must be above
// zero.
int DrawerParametricEq::responseToY(float dB, float range) const {
  return 43 + roundAway((range - std::clamp(dB, -range, range)) * 40.0f / range);
}

// Rounds the peak up to a step of 5 dB, at least 10 and at most 60. A peak of 7 gives 10, 12 gives
// ceil(2.4) * 5 = 15, and 70 is cut to 60, so the curve is then clipped.
float DrawerParametricEq::rangeFor(float m) {
  const float r = std::ceil(m * 0.2f);
  if (r < 2.0f) return 10.0f;
  return std::min(5.0f * r, 60.0f);
}

// Resets all five nodes of one band without changing the selection; an index outside 0 to 3 is
// ignored.
void DrawerParametricEq::resetBand(int b) {
  if (b < 0 || b > 3) return;
  Node* nodes[5] = {freq[b], gain[b], q[b], type[b], slope[b]};
  for (Node* n : nodes) {
    if (n != nullptr) n->reset();
  }
}

void DrawerParametricEq::drawGraph(lv_obj_t* parent) {
  const int colour = block != nullptr ? block->getStyleColor() : 0;
  float s[kPoints];
  float m = 0.0f;
  // Samples are spaced evenly in log frequency. The factors are 1/95 and ln(400), so j = 95 lands
  // on 20 kHz. A different kPoints needs new factors here, in the x step below (281/95) and in the
  // column step of the fill (95/281).
  for (int j = 0; j < kPoints; j++) {
    const float f = 50.0f * std::exp(static_cast<float>(j) * 0.010526316f * 5.9914646f);
    s[j] = responseDb(j == 0 ? 50.0f : f);
    m = std::max(m, std::fabs(s[j]));
  }
  const float range = rangeFor(m);
  const float scale = 40.0f * (1.0f / range);
  // A second pass is needed because the vertical scale depends on the peak of all samples.
  for (int j = 0; j < kPoints; j++) {
    curve[j].x = 30 + roundAway(static_cast<float>(j) * 2.9578948f);
    curve[j].y = 43 + roundAway((range - std::clamp(s[j], -range, range)) * scale);
  }

  // The buffer still holds the previous fill, and the loop below writes only from the curve
  // downwards, so it must be cleared first.
  std::fill(std::begin(canvas), std::end(canvas), 0);
  const uint16_t fill = lv_color_to_u16(lv_color_darken(lv_color_hex(static_cast<uint32_t>(colour)), 127));
  // Fills each column below the curve, interpolating between neighbouring points. Column 100 gives
  // a = 33.81, so the top lies 81% of the way from point 33 to point 34. Capping b at kPoints - 2
  // keeps b + 1 inside the array at the right edge.
  for (int k = 0; k < kCanvasW; k++) {
    const float a = static_cast<float>(k) * 0.3380783f;
    const int b = std::min(static_cast<int>(a), kPoints - 2);
    const float yb = static_cast<float>(curve[b].y - 43);
    const float dy = static_cast<float>(curve[b + 1].y - curve[b].y);
    const int top = std::clamp(roundAway(yb + dy * (a - static_cast<float>(b))), 0, kCanvasH - 1);
    for (int y = top; y < kCanvasH; y++) canvas[y * kCanvasW + k] = fill;
  }
  lv_obj_t* c = lv_canvas_create(parent);
  lv_obj_set_pos(c, 30, 43);
  // LVGL keeps the pointer and does not copy the pixels, so the buffer must outlive the canvas
  // object. The 16-bit fill value matches the RGB565 format.
  lv_canvas_set_buffer(c, canvas, kCanvasW, kCanvasH, LV_COLOR_FORMAT_RGB565);
  lv_obj_remove_flag(c, LV_OBJ_FLAG_SCROLLABLE);

  // The three lines mark +range, 0 dB and -range. They are created after the canvas so that the
  // fill does not cover them.
  pages::box(parent, 30, 43, 282, 1, 0x333333);
  pages::box(parent, 30, 83, 282, 1, 0x777777);
  pages::box(parent, 30, 123, 282, 1, 0x333333);
  const struct {
    int x;
    // The fixed 63 is what frequencyToX gives for 100 Hz: ln(2) * 46.9 is about 32.5, which rounds
    // to 33, plus 30. It must follow any change of the axis.
    const char* text;
  } marks[3] = {{63, "100"}, {frequencyToX(1000.0f), "1k"}, {frequencyToX(10000.0f), "10k"}};
  for (const auto& mark : marks) {
    pages::box(parent, mark.x, 43, 1, 81, 0x333333);
    lv_obj_t* l = pages::label(parent, mark.x - 14, 109, 29, 14, &lv_font_montserrat_12, mark.text);
    lv_obj_set_style_text_align(l, LV_TEXT_ALIGN_CENTER, 0);
    lv_obj_set_style_text_color(l, lv_color_hex(0xCCCCCC), 0);
  }
  char top[16], bottom[16];
  std::snprintf(top, sizeof top, "%+.0f", static_cast<double>(range));
  std::snprintf(bottom, sizeof bottom, "%+.0f", static_cast<double>(-range));
  const struct {
    int y;
    const char* text;
  } scaleLabels[3] = {{37, top}, {77, "0"}, {111, bottom}};
  for (const auto& sl : scaleLabels) {
    lv_obj_t* l = pages::label(parent, 1, sl.y, 26, 14, &lv_font_montserrat_12, sl.text);
    lv_obj_set_style_text_align(l, LV_TEXT_ALIGN_RIGHT, 0);
    lv_obj_set_style_text_color(l, lv_color_hex(0x777777), 0);
  }

  lv_obj_t* line = lv_line_create(parent);
  // The points are already in the parent's coordinates, hence the origin at 0, 0. The line object
  // also keeps the pointer to curve rather than a copy.
  lv_obj_set_pos(line, 0, 0);
  lv_obj_set_size(line, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_line_set_points(line, curve, kPoints);
  lv_obj_set_style_line_width(line, 2, 0);
  lv_obj_set_style_line_color(line, lv_color_hex(static_cast<uint32_t>(colour)), 0);
  lv_obj_set_style_line_rounded(line, true, 0);

  int selX = -1, selY = -1;
  for (int b = 0; b < 4; b++) {
    if (freq[b] == nullptr) continue;
    const float f = freq[b]->getValue();
    const int x = frequencyToX(f);
    // The marker sits on the summed curve at the band's frequency, not at the band's own gain, so
    // editing one band can move the markers of others.
    const int y = 43 + roundAway((range - std::clamp(responseDb(f), -range, range)) * scale);
    lv_obj_t* marker = pages::box(parent, x - 4, y - 4, 9, 9, b == band ? 0xFFFFFF : 0x000000);
    lv_obj_set_style_radius(marker, LV_RADIUS_CIRCLE, 0);
    lv_obj_set_style_border_width(marker, 2, 0);
    lv_obj_set_style_border_color(marker, b == band ? lv_color_white() : lv_color_hex(static_cast<uint32_t>(colour)),
                                  0);
    if (b == band) {
      selX = x;
      selY = y;
    }
  }
  // Drawn after the loop so that no later marker covers the label. The coordinates stay at -1 when
  // the selected band has no frequency node.
  if (selX >= 0 && selY >= 0) {
    // The label goes to the right of and above the marker, and flips near the edges: a marker at x
    // = 279 would put it at 285, so it moves to 246; one at y = 59 would put it at 42, so it drops
    // to 64.
    int x = selX + 6 < 285 ? selX + 6 : selX - 33;
    x = std::max(x, 30);
    int y = selY - 17 > 42 ? selY - 17 : selY + 5;
    y = std::min(y, 108);
    char text[16];
    std::snprintf(text, sizeof text, "B%d", band + 1);
    lv_obj_t* l = pages::label(parent, x, y, 28, 16, &lv_font_montserrat_14, text);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
  }
}

bool DrawerParametricEq::onEvent(int code) {
  const std::string link = getLink();
  const int cursor = getCursor();
  const auto editBand = [](Node* n, bool up) {
    if (n != nullptr) n->edit(up);
  };
  switch (code) {
    case EVENT_IDLE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return false;
    // Going forward the order is trash, link if there is one, then the bands, stopping at the
    // fourth. Leaving the extra rows returns to the kept band.
    case EVENT_ENC1_NEXT:
      if (cursor == -2) {
        setCursor(link.empty() ? band : -1);
      } else if (cursor == -1) {
        setCursor(band);
      } else if (band < 3) {
        band++;
        setCursor(band);
      }
      return true;
    // The reverse path: from band 0 to the link, or to the trash when there is no link. On the
    // trash row the turn is consumed without effect.
    case EVENT_ENC1_PREV:
      if (cursor == -1) {
        if (canRemove()) setCursor(-2);
      } else if (cursor == -2) {
      } else if (band > 0) {
        band--;
        setCursor(band);
      } else if (!link.empty()) {
        setCursor(-1);
      } else if (canRemove()) {
        setCursor(-2);
      }
      return true;
    case EVENT_ENC1_PRESS:
      return true;
    case EVENT_ENC1_RELEASE:
      if (cursor == -1) {
        toggleLink();
      } else if (cursor == -2) {
        confirmRemove();
      }
      return true;
    case EVENT_ENC1_LONG:
      // A long press switches the block only while a band is selected, not from the link or trash
      // row.
      if (cursor >= 0 && enable != nullptr) enable->toggle();
      return true;
    // Encoders 2 to 5 edit the selected band even while the cursor is on the link or trash row,
    // since they go by band and not by the cursor.
    case EVENT_ENC2_NEXT:
    case EVENT_ENC2_PREV:
      editBand(freq[band], code == EVENT_ENC2_NEXT);
      return true;
    case EVENT_ENC2_RELEASE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return true;
    case EVENT_ENC3_NEXT:
    case EVENT_ENC3_PREV: {
      // Encoder 3 edits the slope for types that use one and the gain otherwise. draw makes the
      // same test, so both must change together or the slider would show another parameter than
      // the knob edits.
      const bool bySlope = type[band] != nullptr && ParametricEq::usesSlope(type[band]->toString().c_str());
      editBand(bySlope ? static_cast<Node*>(slope[band]) : static_cast<Node*>(gain[band]), code == EVENT_ENC3_NEXT);
      return true;
    }
    case EVENT_ENC4_NEXT:
    case EVENT_ENC4_PREV:
      editBand(q[band], code == EVENT_ENC4_NEXT);
      return true;
    case EVENT_ENC5_NEXT:
    case EVENT_ENC5_PREV:
      editBand(type[band], code == EVENT_ENC5_NEXT);
      return true;
    // Long presses reset a fixed band per encoder, whatever is selected: encoder 2 resets B1, and
    // encoder 5 resets B4.
    case EVENT_ENC2_LONG:
      resetBand(0);
      return true;
    case EVENT_ENC3_LONG:
      resetBand(1);
      return true;
    case EVENT_ENC4_LONG:
      resetBand(2);
      return true;
    case EVENT_ENC5_LONG:
      resetBand(3);
      return true;
    default:
      return false;
  }
}

bool DrawerParametricEq::draw() {
  if (module == nullptr || block == nullptr) return DrawerBlock::draw();
  menu::applyTheme();
  menu::drawBackground();
  menu::drawTitleLine();
  lv_obj_t* screen = lv_screen_active();
  const std::string link = getLink();
  // Keeps the title clear of the icons: it ends at x = 218 before the link frame at 221, or at 280
  // before the trash at 283.
  const int width = !link.empty() ? 211 : canRemove() ? 273 : 296;
  lv_obj_t* title =
      pages::dotsLabel(screen, 7, 6, width, 29, &lv_font_montserrat_24, LV_TEXT_ALIGN_LEFT, block->getDisplayName());
  lv_obj_set_style_text_color(title, lv_color_white(), 0);
  if (!link.empty()) drawLink(link, getCursor() == -1);
  if (canRemove()) drawTrash(getCursor() == -2);
  drawGraph(screen);

  const int colour = block->getStyleColor();
  const auto text = [](Node* n) { return n != nullptr ? n->toString() : std::string(); };
  const std::string f = text(freq[band]);
  // The four slots follow the order of encoders 2 to 5, so each slider shows what its knob edits.
  create_param_slider(screen, kParamSlotX[0], nullptr, colour, "Freq", f.c_str());
  if (type[band] != nullptr && ParametricEq::usesSlope(type[band]->toString().c_str())) {
    create_param_slider(screen, kParamSlotX[1], slope[band], colour, "Slope", nullptr);
  } else {
    const std::string g = text(gain[band]);
    create_param_slider(screen, kParamSlotX[1], nullptr, colour, "Gain", g.c_str());
  }
  const std::string qt = text(q[band]);
  create_param_slider(screen, kParamSlotX[2], nullptr, colour, "Q", qt.c_str());
  create_param_slider(screen, kParamSlotX[3], type[band], colour, "Type", nullptr);
  return true;
}
