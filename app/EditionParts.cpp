/*
 * Assembles the nodes that both editions have in common and empties the stored lists on a factory
 * reset. What one builder returns feeds the next: the selector and grid from make_presets go into
 * the actions and controllers, the folders serve as parents, and the MIDI address has to exist
 * before the mappings that take it. The callbacks only turn an action's user data back into its
 * object and forward the call.
 */
#include "app/EditionParts.h"

#include <string>
#include <vector>

#include "app/Effects/IrLoader.h"
#include "app/Effects/NamPlayer.h"
#include "audio/AudioRouter.h"
#include "porting/port_log.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeControlMulti.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"

namespace {

constexpr const char* TAG = "Edition";

// Positions of the list that show an element.
int element_count(const NodeList* list) {
  int count = 0;
  // A list may have empty positions, so its element count alone is too high: full, empty, full
  // gives 2 here, not 3.
  for (int p = 0; p < list->getElementCount(); p++) count += list->emptyAt(p) ? 0 : 1;
  return count;
}

}  // namespace

// The user data must have been made from a NodePresetRouter pointer, as make_preset_step_controls
// does; the cast from void can neither check the type nor adjust a base class pointer.
void presetUpCallback(void* preset) {
  static_cast<NodePresetRouter*>(preset)->edit(true);
}
void presetDownCallback(void* preset) {
  static_cast<NodePresetRouter*>(preset)->edit(false);
}
void clearChainCallback(void* router) {
  static_cast<AudioRouter*>(router)->clearChain();
}
void loadDefaultChainCallback(void* router) {
  static_cast<AudioRouter*>(router)->loadDefaultChain();
}

PresetParts make_presets(NodeItem* app, Node* root, int cells) {
  PresetParts parts{};
  parts.presets = new NodeList(root, "presets", "Presets", "pst_pst", 32768, 60, 1024, false);
  parts.presets->setGroup(3);
  parts.presets->setStyleImg("pst");
  parts.preset = new NodePresetRouter(app, "preset", "Preset", "", parts.presets);
  parts.router = new AudioRouter(app, 1, cells, cells);
  // The selector is built before the grid and cannot take it in its constructor, so the two are
  // joined here, before the caller gets either.
  parts.preset->setRouter(parts.router);
  return parts;
}

EditionFolders make_edition_folders(NodeItem* app, Node* root) {
  EditionFolders f{};
  f.output = new NodeItem(app, "output", "Master", "", "master");
  f.settings = new NodeItem(root, "settings", "Settings", "", "sfolder");
  f.tuner = new NodeItem(f.settings, "tuner", "Tuner", "", "hfolder");
  f.input = new NodeItem(f.settings, "input", "Input", "", "hfolder");
  f.misc = new NodeItem(f.settings, "misc", "Misc", "", "hfolder");
  f.ctrl = new NodeItem(f.settings, "ctrl", "Ctrl", "", "hfolder");
  f.output->setStyleMode("mini");
  f.output->setStyleImg("master");
  return f;
}

void make_chain_actions(NodeItem* output, AudioRouter* router) {
  new NodeAction(output, "c_chain", "Clear Chain", "smp_cfm", clearChainCallback, router);
  new NodeAction(output, "d_chain", "Load Default Chain", "smp_cfm", loadDefaultChainCallback, router);
}

void make_preset_step_controls(Node* root, NodePresetRouter* preset, NodeEnum* midiA, MidiCC up, MidiCC down) {
  auto* upAction = new NodeAction(root, "pst_up", "Preset UP", "smp", presetUpCallback, preset);
  // The mapping takes the action as its target, so the action has to be created first.
  new NodeControlMidiCC(root, up.id, "Midi CC", upAction, up.cc, midiA);
  auto* downAction = new NodeAction(root, "pst_down", "Preset DOWN", "smp", presetDownCallback, preset);
  new NodeControlMidiCC(root, down.id, "Midi CC", downAction, down.cc, midiA);
}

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
  // The multi ids do not follow the row order and all sit directly under root, so each must stay
  // unique there. The folder id "ctl3" may occur twice because its two folders have different
  // parents.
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
    // The folder made just above is passed in as the controller's own; a null preset marks the
    // global rows.
    new NodeControlMulti(root, c.multiId, "Control", midiA, folder, c.preset, 3);
  }
}

PedalNodes make_pedal_nodes(Node* ctrl) {
  PedalNodes nodes{};
  nodes.tev = new NodeFloat(ctrl, "tev", "Ctrl Toe Calib", 0, 100, 100, "%", 0.5f, false, 0);
  nodes.hlv = new NodeFloat(ctrl, "hlv", "Ctrl Heel Calib", 0, 100, 0, "%", 0.5f, false, 0);
  nodes.clvl = new NodeFloat(ctrl, "_clvl", "Ctrl Status", 0, 100, 0, "%", 0.5f, false, 0);
  // Only the two calibration values are registered with Storage; the status node is left out.
  Storage::addItem(nodes.hlv);
  Storage::addItem(nodes.tev);
  return nodes;
}

void clear_stored_lists(NamPlayer* amp, NamPlayer* drive, IrLoader* ir, NodeList* presets) {
  std::vector<NodeList*> lists;
  // The three effects must not be null, since getList() is called on each; a null list is merely
  // left out of the reset.
  for (NodeList* list : {amp->getList(), drive->getList(), ir->getList(), presets}) {
    if (list != nullptr) lists.push_back(list);
  }
  // A remote write runs it at once, without the display's question: the log says who asked and what goes.
  std::string what;
  // The text has to be built before the lists are cleared, because it reads their live counts.
  // Four lists come out as "a (3), b (0), c (5, and 2 not read) and d (12)": the last one is
  // joined by "and", the others by commas.
  for (size_t i = 0; i < lists.size(); i++) {
    if (i > 0) what += i + 1 == lists.size() ? " and " : ", ";
    what += lists[i]->getPath() + " (" + std::to_string(element_count(lists[i]));
    // Records that could not be read go too: the reset is the way out of a file that never reads.
    if (int unread = lists[i]->unreadCount(); unread > 0) what += ", and " + std::to_string(unread) + " not read";
    what += ")";
  }
  const std::string& source = change_source();
  const std::string asked = source.empty() ? "on the unit (display or controls)" : "through " + source;
  qv_printf("W (%s): Factory reset asked %s: deleting every element of %s; the settings are kept\n", TAG, asked.c_str(),
            what.c_str());
  for (NodeList* list : lists) list->clear();
  // The lists are counted again after clearing, so the closing message reports what they hold now
  // and does not assume that every deletion worked.
  int left = 0;
  int unwritten = 0;
  for (NodeList* list : lists) {
    left += element_count(list) + list->unreadCount();
    unwritten += list->unwrittenCount();
  }
  // Remaining elements take precedence over pending writes: left 0 with unwritten 2 gives the
  // second message, left 1 with unwritten 2 the last one, which mentions only the elements.
  if (left == 0 && unwritten == 0) {
    qv_printf("I (%s): Factory reset done: the model, response and preset lists are empty\n", TAG);
  } else if (left == 0) {
    // Empty in memory, but a restart before those writes succeed would show what their files hold.
    qv_printf(
        "ERROR (%s): Factory reset done: the lists are empty, but %d of their files could not be written yet; they are "
        "tried again until they are\n",
        TAG, unwritten);
  } else {
    qv_printf("ERROR (%s): Factory reset done, but %d elements could not be deleted (see above)\n", TAG, left);
  }
}
