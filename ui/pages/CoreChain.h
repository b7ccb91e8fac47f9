// The CORE chain page: the row editor of the chain editor for the CORE grid (five cells) and controls (encoder 1
// to browse, encoders 2 and 3 as the two knobs, with a second knob page for a block's third and fourth parameter).
// No knob assignments; the parametric equaliser opens the plain block editor.
//
// Threads: "systemTasks" only. Opened by the CORE home page; closes itself with EVENT_CLOSE.
#pragma once

#include "ui/pages/ChainRow.h"

namespace PlenxCoreDrawers {

class Chain : public ChainRow {
 public:
  Chain(Node* root, Node* second, NodePreset* preset, NodeFloat* level, NodeFloat* volume, AudioRouter* router);

  bool draw() override;
  bool onEvent(int code) override;

  static void createParamSlider(lv_obj_t* parent, int x, Node* node, int colour, const char* name, const char* text);
  static void createParamCursors(lv_obj_t* parent, Node* first, Node* second, int colour);

  bool getKnobPage() const { return knobPage; }

 private:
  bool knobPage = false;
};

}  // namespace PlenxCoreDrawers
