// The CORE edition: the top object of a CORE unit in normal operation. Its constructor builds the board support,
// the parameter tree, a fixed chain of five blocks (gate, drive, amp, impulse response, reverb) in a routing
// grid of one row of five cells, the presets, a small MIDI map and the learnable controllers; as an audio block
// at the back of the ring it processes nothing, and its compile() maps the master settings and the chain switch
// onto the mixer and the board.
//
// Threads: constructed on the main thread before the system tasks start; compile() on "compileLoop"; the action
// callbacks on the "action task". The fields never change after construction.
// Ownership: built once by main and never destroyed; it owns, by never freeing them, the board, the effects and
// the nodes it creates.
#pragma once

#include <vector>

#include "audio/AudioBlock.h"

class AudioRouter;
class InputCore;
class IrLoader;
class Mixer;
class NamPlayer;
class Listener;
class Node;
class NodeColor;
class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeList;
class NodeOnOff;
class NodePresetRouter;
class NoiseGate;
class PlenxProCoreBsp;
class ReverbFDN8;
class Tuner;

class PlenxCore : public AudioBlock {
 public:
  PlenxCore(NodeItem* app, Node* root);

  // Compile thread: encoder direction, master gain (or the bypass of the whole chain) into the mixer, pedal
  // calibration and pedal status. Returns false.
  bool compile() override;
  // Audio thread: nothing to process.
  static bool exec(void* block, CycleBuffer cycle);
  // The CORE identity texts under root\sys.
  static void setInfoData();
  // Clears the model, impulse-response and preset lists (the "factory" action does the same).
  void factory_reset();

  // The gain compile() gives the mixer for the current volume and level while the chain is on.
  float masterGain();

  PlenxProCoreBsp* bsp = nullptr;
  AudioRouter* router = nullptr;
  IrLoader* ir = nullptr;
  NamPlayer* amp = nullptr;
  NamPlayer* drive = nullptr;
  NoiseGate* gate = nullptr;
  ReverbFDN8* reverb = nullptr;
  Tuner* tuner = nullptr;
  InputCore* input = nullptr;
  NodeList* presets = nullptr;
  Mixer* mixer = nullptr;
  NodePresetRouter* preset = nullptr;
  NodeFloat* vol = nullptr;
  NodeFloat* level = nullptr;
  NodeColor* color = nullptr;
  NodeEnum* encoder = nullptr;
  NodeFloat* hlv = nullptr;
  NodeFloat* tev = nullptr;
  NodeFloat* clvl = nullptr;
  NodeOnOff* onOff = nullptr;
  std::vector<NodeItem*> assign;
  // The pages built at the end of the constructor (home and the overlays above it). The page stack uses them;
  // they live, like the edition, until the process ends.
  std::vector<Listener*> pages;
};
