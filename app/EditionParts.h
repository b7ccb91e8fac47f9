// Pieces that both editions build the same way: the preset list and the routing grid, the master and settings
// folders, the preset and chain actions, the MIDI address, the six learnable controllers, the pedal calibration
// nodes and the factory reset of the stored lists.
//
// Threads: the builders run on the main thread while the edition is constructed; the callbacks and the factory
// reset on the "action task".
#pragma once

class AudioRouter;
class IrLoader;
class NamPlayer;
class Node;
class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeList;
class NodePresetRouter;

// Action callbacks; the user data is the preset selector or the AudioRouter.
void presetUpCallback(void* preset);
void presetDownCallback(void* preset);
void clearChainCallback(void* router);
void loadDefaultChainCallback(void* router);

// root\presets (the stored preset list), app\preset (its selector) and a routing grid of one row of `cells`
// under "app", which the selector recalls.
struct PresetParts {
  NodeList* presets;
  NodePresetRouter* preset;
  AudioRouter* router;
};
PresetParts make_presets(NodeItem* app, Node* root, int cells);

// app\output (the master folder) and root\settings with its tuner, input, misc and ctrl folders, in that order.
struct EditionFolders {
  NodeItem* output;
  NodeItem* settings;
  NodeItem* tuner;
  NodeItem* input;
  NodeItem* misc;
  NodeItem* ctrl;
};
EditionFolders make_edition_folders(NodeItem* app, Node* root);

// The master folder's "Clear Chain" and "Load Default Chain" actions over the grid.
void make_chain_actions(NodeItem* output, AudioRouter* router);

// root\pst_up and root\pst_down, each mapped to its MIDI control change (the node ids are kept, not copied:
// literals).
struct MidiCC {
  const char* id;
  int cc;
};
void make_preset_step_controls(Node* root, NodePresetRouter* preset, NodeEnum* midiA, MidiCC up, MidiCC down);

// root\settings\misc\midi_a: the MIDI channel "0" to "15" that every mapping listens on.
NodeEnum* make_midi_address(Node* misc);

// The preset controllers ctl1..ctl3 under `pst` (multi1, multi2, multi4, saved with the preset) and the global
// ones ctl3..ctl5 under `misc` (multi3, multi5, multi6), in that order.
void make_controllers(Node* root, Node* pst, Node* misc, NodeEnum* midiA, NodePresetRouter* preset);

// The pedal calibration (stored) and status nodes under root\settings\ctrl.
struct PedalNodes {
  NodeFloat* tev;
  NodeFloat* hlv;
  NodeFloat* clvl;
};
PedalNodes make_pedal_nodes(Node* ctrl);

// Clears the amp and drive model lists, the impulse-response list and the preset list, a slot at a time.
void clear_stored_lists(NamPlayer* amp, NamPlayer* drive, IrLoader* ir, NodeList* presets);
