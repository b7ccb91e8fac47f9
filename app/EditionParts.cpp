#include "app/EditionParts.h"

#include "audio/AudioRouter.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/NamPlayer.h"
#include "zuro/NodeControlMulti.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"

void presetUpCallback(void* preset) { static_cast<NodePresetRouter*>(preset)->edit(true); }
void presetDownCallback(void* preset) { static_cast<NodePresetRouter*>(preset)->edit(false); }
void clearChainCallback(void* router) { static_cast<AudioRouter*>(router)->clearChain(); }
void loadDefaultChainCallback(void* router) { static_cast<AudioRouter*>(router)->loadDefaultChain(); }

NodeEnum* make_midi_address(Node* misc) {
  return new NodeEnum(misc, "midi_a", "MIDI Address",
                      {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}, "0");
}

void make_controllers(Node* root, Node* pst, Node* misc, NodeEnum* midiA, NodePresetRouter* preset) {
  struct Controller {
    Node* folder;
    const char* folderId;
    const char* folderName;
    const char* multiId;
    NodePresetRouter* preset;
  };
  const Controller controllers[] = {
      {pst, "ctl1", "Controller 1", "multi1", preset},
      {pst, "ctl2", "Controller 2", "multi2", preset},
      {pst, "ctl3", "Controller 3", "multi4", preset},
      {misc, "ctl3", "Global Controller 1", "multi3", nullptr},
      {misc, "ctl4", "Global Controller 2", "multi5", nullptr},
      {misc, "ctl5", "Global Controller 3", "multi6", nullptr},
  };
  for (const Controller& c : controllers) {
    auto* folder = new NodeItem(c.folder, c.folderId, c.folderName, "mctrl", "module");
    new NodeControlMulti(root, c.multiId, "Control", midiA, folder, c.preset, 3);
  }
}

PedalNodes make_pedal_nodes(Node* ctrl) {
  PedalNodes nodes{};
  nodes.tev = new NodeFloat(ctrl, "tev", "Ctrl Toe Calib", 0, 100, 100, "%", 0.5f, false, 0);
  nodes.hlv = new NodeFloat(ctrl, "hlv", "Ctrl Heel Calib", 0, 100, 0, "%", 0.5f, false, 0);
  nodes.clvl = new NodeFloat(ctrl, "_clvl", "Ctrl Status", 0, 100, 0, "%", 0.5f, false, 0);
  Storage::addItem(nodes.hlv);
  Storage::addItem(nodes.tev);
  return nodes;
}

void clear_stored_lists(NamPlayer* amp, NamPlayer* drive, IrLoader* ir, NodeList* presets) {
  if (amp->getList() != nullptr) amp->getList()->clear();
  if (drive->getList() != nullptr) drive->getList()->clear();
  if (ir->getList() != nullptr) ir->getList()->clear();
  presets->clear();
}
