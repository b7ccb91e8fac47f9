// The CORE home page: three parameter sliders (with two alternative pages of three more), the big preset position
// in the preset colour, the preset name, an output and an input meter. It turns the footswitch (by its mode), the
// BROWSE encoder and the two knobs into preset selection, switching the unit on and off, tuner mode, parameter
// edits, page switching and the save prompts, and opens the CORE chain page. The bottom page; it never closes.
//
// Threads: "systemTasks" (draw, onEvent, the nested waitModal loops); constructed on the main thread before the
// loops start. Meters, IO bits and node values are read without locks. Owner: the edition.
#pragma once

#include <string>
#include <vector>

#include "lvgl.h"
#include "zuro/Event.h"

class AudioRouter;
class Node;
class NodeColor;
class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;
class NodePreset;
class Tuner;

namespace PlenxCoreDrawers {

class Home : public Listener {
 public:
  static constexpr int kAltPageTicks = 40;

  // The tuner argument is not used: setTuner gives the page its tuner.
  Home(Node* root, Node* extraNode, NodePreset* preset, Tuner* tuner, std::vector<NodeItem*> assignItems,
       AudioRouter* router);

  void setNodes(Node* root, Node* extraNode, NodePreset* preset);
  void setTuner(Tuner* tuner) { this->tuner = tuner; }
  void setVolumeNode(NodeFloat* node) { volumeNode = node; }
  void setLevelNode(NodeFloat* node) { levelNode = node; }
  void setPresetStatus(NodeColor* colour, NodeOnOff* enable);
  void setFootswitchMode(NodeEnum* mode) { footswitchMode = mode; }
  void setControls(NodeFloat* left, NodeFloat* middle, NodeFloat* right, const char* leftLabel, const char* middleLabel,
                   const char* rightLabel);
  void setAltControls(NodeFloat* left, NodeFloat* middle, NodeFloat* right);
  void setAltControls2(NodeFloat* left, NodeFloat* middle, NodeFloat* right);
  void setVersion(const std::string& text) { version = text; }

  bool draw() override;
  bool onEvent(int code) override;
  bool drawLoPo();

  void selectPreset(bool next);
  void editParam(Node* node, bool up);
  void showAssign(int k);
  void editAssign(int k, bool up);

  void createParamSlider(lv_obj_t* parent, int x, Node* node, int colour, const char* label);
  void createPresetSlider(lv_obj_t* parent, int x, const char* label);
  void createParamCursors(lv_obj_t* parent, NodeFloat* const nodes[3], int colour, const char* const labels[3]);
  void createAltParamCursors(lv_obj_t* parent, NodeFloat* a, NodeFloat* b, NodeFloat* c);
  void createVuMeter(lv_obj_t* parent, int x, int kind, bool bars);

  // State for tests.
  int getAltPage() const { return altPage; }
  int getAltPageTicks() const { return altPageTicks; }
  int getRememberedIndex() const { return rememberedIndex; }
  int getRememberedEnable() const { return rememberedEnable; }
  // The colour of the big position label.
  int positionColour();

 private:
  NodeFloat* const* pageNodes(int page) const;
  void footswitchAction();
  void overwritePrompt();
  void saveAsPrompt();

  AudioRouter* router;
  Node* root;
  Node* extraNode;
  NodePreset* preset;
  Tuner* tuner = nullptr;
  NodeFloat* volumeNode = nullptr;
  NodeFloat* levelNode = nullptr;
  NodeColor* presetColour = nullptr;
  NodeOnOff* enableSwitch = nullptr;
  NodeEnum* footswitchMode = nullptr;
  NodeFloat* controls[3] = {};
  NodeFloat* altControls[3] = {};
  NodeFloat* altControls2[3] = {};
  const char* controlLabels[3] = {};
  int altPage = 0;
  int altPageTicks = 0;
  std::vector<NodeItem*> assignItems;
  Node* assignBlock = nullptr;
  std::vector<Node*> assignNodes;
  int assignTicks = 0;
  int browseState = 0;
  int rememberedIndex = -1;
  int rememberedEnable = -1;
  std::string version;
};

}  // namespace PlenxCoreDrawers
