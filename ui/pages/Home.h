// The PRO home page: preset name and bank position, tempo, the four knob parameters (or those of an assigned
// block), master volume and level meters. It turns the footswitches, their pairs and the five encoders into preset
// and bank navigation, tap tempo, tuner mode, parameter edits, assign overlays and the save prompts, and opens the
// chain editor. The bottom page of the stack; it never closes.
//
// Threads: "systemTasks" (draw, onEvent and the nested waitModal loops); constructed on the main thread before the
// loops start. Meters, saturation flags, IO bits and node values are read without locks. Owner: the edition.
#pragma once

#include <string>
#include <vector>

#include "zuro/Event.h"

class AudioRouter;
class Node;
class NodeFloat;
class NodeItem;
class NodePreset;
class Tempo;
class Tuner;

class Home : public Listener {
 public:
  static constexpr int kPopupTicks = 6;
  static constexpr int kAssignTicks = 40;
  static constexpr int kPendingTicks = 40;

  // The tuner argument is not used: setTuner gives the page its tuner.
  Home(Node* root, Node* extraNode, NodePreset* preset, Tuner* tuner, Tempo* tempo, std::vector<NodeItem*> assignItems,
       AudioRouter* router);

  void setNodes(Node* root, Node* extraNode, NodePreset* preset);
  void setTuner(Tuner* tuner) { this->tuner = tuner; }
  void setVolumeNode(NodeFloat* node) { volumeNode = node; }
  void setLevelNode(NodeFloat* node) { levelNode = node; }
  void setControls(NodeFloat* k1, NodeFloat* k2, NodeFloat* k3, NodeFloat* k4);
  void setVersion(const std::string& text) { version = text; }

  bool draw() override;
  bool onEvent(int code) override;
  bool drawLoPo();

  void editParam(NodeFloat* node, bool up, int colour);
  void showAssign(int k);
  void editAssign(int k, bool up);

  // State for tests and the gallery.
  int getPendingBank() const { return pendingBank; }
  int getPendingTicks() const { return pendingTicks; }
  int getPopupTicks() const { return popupTicks; }
  int getAssignTicks() const { return assignTicks; }
  int getBrowseState() const { return browseState; }
  int getRememberedIndex() const { return rememberedIndex; }
  Node* getAssignBlock() const { return assignBlock; }
  const std::vector<Node*>& getAssignNodes() const { return assignNodes; }
  NodeFloat* getPopupNode() const { return popupNode; }

  // "095" "." "5" for 95.5: the three parts of the tempo readout.
  static void tempoParts(const std::string& text, std::string& whole, std::string& fraction);

 private:
  void footswitchPress(int slot);
  void footswitchRelease(int slot);
  void stepPreset(bool next);
  void overwritePrompt();
  void saveAsPrompt();
  void knobTurn(int k, bool up);
  void drawValueOverlay();
  void drawMeters();
  bool tapRunning() const;

  AudioRouter* router;
  Node* root;
  Node* extraNode;
  NodePreset* preset;
  Tuner* tuner = nullptr;
  Tempo* tempo;
  NodeFloat* popupNode = nullptr;
  int popupTicks = 0;
  int popupColour = 0;
  NodeFloat* volumeNode = nullptr;
  NodeFloat* levelNode = nullptr;
  NodeFloat* knobNodes[4] = {};
  int assignTicks = 0;
  int pendingBank = -1;
  int pendingTicks = 0;
  Node* assignBlock = nullptr;
  std::vector<Node*> assignNodes;
  std::vector<NodeItem*> assignItems;
  int browseState = 0;
  int rememberedIndex = -1;
  int rememberedTarget = -1;  // the position that press selected
  std::string version;
};
