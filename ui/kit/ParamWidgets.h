// The knob slots of the PRO pages: the colour in which a parameter is drawn and one slot along the
// bottom of the screen (name, bar with the position, the text of a choice value); and the look of a slot's bar,
// which the CORE pages' slots share.
//
// Threads: "systemTasks" only, from a page's draw(). The nodes are read afresh at each call.
#pragma once

#include "lvgl.h"

class Node;

// x of the four knob slots along the bottom of the screen.
inline constexpr int kParamSlotX[4] = {0, 78, 156, 234};

// 0xRRGGBB: the style colour of the node's parent (white when it has none), with the top bit of each channel
// cleared while the parent's first child is an "on_off" enum at "OFF". The node must have a parent.
int get_param_color(Node* node);

// The look of a knob slot's bar: the indicator filled square in `colour`; a white outline with rounded corners,
// the whole frame or (frame false) only its top edge.
void style_param_bar(lv_obj_t* bar, int colour, bool frame);

// One knob slot at x on parent: with a node, its bar (floats, enums, value lists), the option text (enums, value
// lists) and its name (`name` when not null, else the display name), in `colour` dimmed while its block (the
// parent, or the grandparent for a folder of a block) is off. Without a node, a slot with `name` and `text` when
// both are given, otherwise nothing.
void create_param_slider(lv_obj_t* parent, int x, Node* node, int colour, const char* name, const char* text);
