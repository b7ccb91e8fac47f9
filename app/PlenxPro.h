// The PRO edition: the top object of a PRO unit in normal operation. Its constructor builds the board support,
// the whole parameter tree of the application, the effects and the routing grid of one row of 14 cells, the
// presets, the MIDI map and the learnable controllers; as an audio block at the back of the ring it processes
// nothing, and its compile() maps the master settings onto the mixer, the board, the lights and the switched
// outputs.
//
// Threads: constructed on the main thread before the system tasks start; compile() on "compileLoop"; the action
// callbacks on the "action task". The fields never change after construction.
// Ownership: built once by main and never destroyed; it owns, by never freeing them, the board, the effects and
// the nodes it creates.
#pragma once

#include <array>
#include <vector>

#include "audio/AudioBlock.h"

class AudioRouter;
class Chorus;
class Compressor;
class Crossover;
class DelayEngine;
class DetuneChorus;
class DynaComp;
class Equalizer;
class Expr;
class Flanger;
class Harmonizer;
class Input;
class IrLoader;
class Mixer;
class ModulationsEngine;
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
class ParametricEq;
class Pickup;
class PitchShifter;
class PlenxProBsp;
class ReverbFDN8;
class Rotary;
class Tempo;
class Tuner;

class PlenxPro : public AudioBlock {
 public:
  PlenxPro(NodeItem* app, Node* root);

  // Compile thread: lights, switched outputs, encoder direction, master gain into the mixer, pedal calibration
  // and pedal status. Returns false.
  bool compile() override;
  // Audio thread: nothing to process.
  static bool exec(void* block, CycleBuffer cycle);
  // The PRO identity texts under root\sys.
  static void setInfoData();
  // Clears the model, impulse-response and preset lists (the "factory" action does the same).
  void factory_reset();

  // What compile() sends to the IO array: the light duties in the order of kProLedOutputs and the two switches.
  struct Outputs {
    std::array<int, 9> ledDuty;
    bool groundLift;
    bool headphoneMono;
  };
  // Compile thread (tests call it too): the outputs for the current nodes and tuner state.
  Outputs computeOutputs();
  // The gain compile() gives the mixer for the current volume and level.
  float masterGain();

  PlenxProBsp* bsp = nullptr;
  AudioRouter* router = nullptr;
  IrLoader* ir = nullptr;
  NamPlayer* amp = nullptr;
  NamPlayer* drive = nullptr;
  NoiseGate* gate = nullptr;
  ReverbFDN8* reverb = nullptr;
  ReverbFDN8* reverb2 = nullptr;
  DelayEngine* delay = nullptr;
  DelayEngine* delay2 = nullptr;
  DetuneChorus* dtchr = nullptr;
  Rotary* rotary = nullptr;
  Compressor* comp = nullptr;
  DynaComp* dynaComp = nullptr;
  Equalizer* eq = nullptr;
  Equalizer* eq2 = nullptr;
  ParametricEq* parametricEq = nullptr;
  Crossover* crossover = nullptr;
  Expr* exp = nullptr;
  Harmonizer* pitch = nullptr;
  PitchShifter* pitchTime = nullptr;
  ModulationsEngine* mod = nullptr;
  ModulationsEngine* modPre = nullptr;
  Flanger* flanger = nullptr;
  Chorus* chorus = nullptr;
  Tuner* tuner = nullptr;
  Tempo* tempo = nullptr;
  Pickup* pickup = nullptr;
  Input* input = nullptr;
  NodeList* presets = nullptr;
  Mixer* mixer = nullptr;
  NodePresetRouter* preset = nullptr;
  NodeFloat* vol = nullptr;
  NodeFloat* level = nullptr;
  NodeColor* color = nullptr;
  NodeOnOff* lift = nullptr;
  NodeEnum* headp = nullptr;
  NodeEnum* encoder = nullptr;
  NodeFloat* hlv = nullptr;
  NodeFloat* tev = nullptr;
  NodeFloat* clvl = nullptr;
  std::vector<NodeItem*> assign;
  // The pages built at the end of the constructor (home and the overlays above it). The page stack uses them;
  // they live, like the edition, until the process ends.
  std::vector<Listener*> pages;
};
