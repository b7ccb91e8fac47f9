// Drawing and node helpers that the edition pages share: the low-power screen, the meter scale, the preset
// position text, the cells of the chain row and the parameters a block offers to the knobs.
//
// Threads: "systemTasks" only (pages' draw() and onEvent()). Nodes are read afresh at every call.
#pragma once

#include <string>
#include <vector>

#include "lvgl.h"
#include "ui/menus/ListRefusal.h"

class Node;
class NodeBlock;
class NodeParList;

class NodePreset;

namespace pages {

// The home pages' save flows, alike on both editions; they run on "systemTasks" and wait in waitModal. Each stores
// the sound that played when it opened, and nothing once a preset was recalled since (NodePreset::HeldSave); a save
// refused, or held without being stored, says so in a popup, as a client's error line does (ListRefusal.h).
// "Overwrite changes?": stores into the current preset when confirmed. With no preset selected there is nothing
// to store into: it says so instead (kNoPresetSelected).
void overwrite_preset_prompt(NodePreset* preset);
// "Save as...": the keyboard; the same name asks to overwrite, the name of another stored preset asks to replace
// it (kReplacePreset), a new one stores and selects it. After a recall while the keyboard was open none of them is
// asked or stored: the popup says so at once.
void save_preset_as_prompt(NodePreset* preset);
// The step of knob 1 from an edited preset (PRO's home page and the chain page's header): "Discard changes?". Its
// Ok recalls the preset that stood next (or before) when it opened, wherever a client moves it meanwhile, not at
// all once a client changed it, and not at all once a preset was recalled since (a foot controller, MIDI, a client
// chose what plays); its Save stores the sound the question is about into its record, and nothing once a preset
// was recalled since; both say so when they do nothing.
void step_from_edited_preset(NodePreset* preset, bool next);
// The preset a step goes to from the one selected, held for a question that waits before it; slot -1 when there is
// none to step to.
NodeList::HeldRecord hold_step_target(NodePreset* preset, bool next);
// What a save says when it could not save: the list has no empty slot for a new name (these two lines), or
// another refusal (the title kPresetNotSaved, the reason below it).
inline constexpr const char* kPresetListFull = menu::kListFullTitle;
inline constexpr const char* kNothingSaved = menu::kListFullText;
inline constexpr const char* kPresetNotSaved = menu::kNotSaved;
// The question before "Save as..." stores over another preset; its second line is that preset's name.
inline constexpr const char* kReplacePreset = "Replace preset?";
// What the quick save says without a selected preset (its second line is kNothingSaved).
inline constexpr const char* kNoPresetSelected = "No preset selected";

// The low-power screen of the home pages.
void drawLowPower();

// A meter level in dBFS (-110..0) as a bar value: 0 at -110 dB and below, 100 at 0 dB.
int meterBarValue(float dB);

// "01A" for position 0, "02C" for position 5; "---" for a negative position.
std::string positionText(int position);

// The on/off switch of a block: its first child when it is an "enum" named "on_off"; null otherwise.
Node* statusNode(Node* block);
// True when the node's first child is an "on_off" enum at "ON".
bool isEnabled(Node* node);
// True when the node's first child is an "on_off" enum at "OFF".
bool isSwitchedOff(Node* node);
// The parameters the knobs of the chain pages and the assign overlay edit, in order.
std::vector<Node*> fastNodes(Node* block);

// One cell of the chain row at (x, y) of parent: the block's tile, or the dashed outline of an empty cell, with
// `text` (an assignment number) in its lower right corner.
void createBlockCell(lv_obj_t* parent, int x, int y, NodeBlock* block, bool selected, const char* text);
// The mark of a parallel link left of the cell at x.
void createParallelLink(lv_obj_t* parent, int x, int y);
// Scroll of the chain row's viewport that shows the cursor's cell (0 for the header and a single column).
int chainScroll(int cursor, int columns);

// Small label helpers.
lv_obj_t* label(lv_obj_t* parent, int x, int y, int w, int h, const lv_font_t* font, const char* text);
lv_obj_t* dotsLabel(lv_obj_t* parent, int x, int y, int w, int h, const lv_font_t* font, lv_text_align_t align,
                    const char* text);
// A plain box: pads 0, border 0, radius 0, opaque, not scrollable.
lv_obj_t* box(lv_obj_t* parent, int x, int y, int w, int h, uint32_t colour);

// The CORE pages' bottom bar over the menu background: a rule, the preset's name (empty without a preset), grey
// when `dimmed`, and a warning mark while the preset is edited.
void drawPresetBar(lv_obj_t* parent, NodePreset* preset, bool dimmed);
// A bar of the CORE pages' top knob slot at x, filled to `value` (0 to 100), in the knob slots' bar style.
lv_obj_t* topSlotBar(lv_obj_t* parent, int x, int value, int colour, bool frame);

}  // namespace pages
