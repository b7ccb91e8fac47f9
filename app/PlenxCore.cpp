/*
 * Builds the CORE parameter tree, effects and chain once, then maps the settings to the mixer and
 * board whenever compile() runs. The constructor goes from the board and presets through folders,
 * effects and routing grid to MIDI, pedal nodes and pages, with later steps using pointers made by
 * earlier ones. compile(), masterGain() and factory_reset() read the fields it fills, so none of
 * them may run before it ends. Audio work is left to the blocks and the mixer.
 */
#include "app/PlenxCore.h"

#include "app/EditionIdentity.h"
#include "app/EditionOutputs.h"
#include "app/EditionPages.h"
#include "app/EditionParts.h"
#include "app/Effects/Input.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/Mixer.h"
#include "app/Effects/NamPlayer.h"
#include "app/Effects/NoiseGate.h"
#include "app/Effects/ReverbFDN8.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxProCoreBsp.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeControlMulti.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/driver/IOArray.h"

namespace {

// The "factory" action's callback; the "action task" runs it.
void factoryResetCallback(void* edition) {
  // The pointer was made from a PlenxCore*, so it must be cast back to exactly that type.
  static_cast<PlenxCore*>(edition)->factory_reset();
}

// Cells of the grid's one row: gate, drive, amp, impulse response, reverb.
constexpr int kGridCells = 5;

}  // namespace

PlenxCore::PlenxCore(NodeItem* app, Node* root) : AudioBlock("PlenxCore", app, exec, 0) {
  bsp = new PlenxProCoreBsp();
  setInfoData();

  onOff = new NodeOnOff(app, "on_off", "Enable", "ON");
  Storage::addItem(onOff);

  // Comes before the effects because the model players, the MIDI controls and the ignore list need
  // the preset, and the block placement needs the router.
  const PresetParts parts = make_presets(app, root, kGridCells);
  presets = parts.presets;
  preset = parts.preset;
  router = parts.router;

  auto* gateBlock = new NodeBlock(app, "gate", "Gate", 0x888844, "gate", "Gate", 0);
  auto* driveBlock = new NodeBlock(app, "drive", "Drive", 0xFF6600, "drive", "Drive", 0);
  auto* ampBlock = new NodeBlock(app, "amp", "Amp", 0xFF0000, "amp", "Amp", 0);
  auto* irBlock = new NodeBlock(app, "ir", "IR", 0xFF8844, "ir", "IR", 0);
  auto* reverbBlock = new NodeBlock(app, "reverb", "Reverb Engine", 0xFF00FF, "reverb", "Reverb", 0);

  const EditionFolders folders = make_edition_folders(app, root);
  NodeItem* output = folders.output;
  NodeItem* misc = folders.misc;

  vol = new NodeFloat(output, "vol", "Volume", 0, 100, 50, "%", 0.5f, false, 0);
  auto* pst = new NodeItem(output, "pst", "Preset Specific", "", "vfolder");
  level = new NodeFloat(pst, "level", "Level", -20, 20, 0, "dB", 0.5f, false, 1);
  color = new NodeColor(pst, "color", "Preset Color", "00AA00");
  // The master volume belongs to the unit, not to the preset.
  preset->addIgnoreNode(vol);
  Storage::addItem(vol);

  amp = new NamPlayer(ampBlock, root, preset, "nam_amp", "Amps", "Nam Amp", true);
  drive = new NamPlayer(driveBlock, root, preset, "nam_drive", "Drives", "Nam Drive");
  // Jack detection reads the input bits of the board's shift-register array.
  set_jack_bit_reader(IOArray::get_bit);
  // Built before the gate, which takes input->getInput() as an argument.
  input = new InputCore(folders.input);
  gate = new NoiseGate(gateBlock, 3, NoiseGate::kSelectable, nullptr, input->getInput(), false, true);
  tuner = new Tuner(folders.tuner, false);
  ir = new IrLoader(irBlock, root, "ir_list");
  reverb = new ReverbFDN8(reverbBlock);
  mixer = new Mixer(app, AudioProcessor::getInput()->samples);

  // Each block has the same column, 0 to 4, as its fixed and its default cell, and the two lists
  // must agree. A sixth block would also need a larger kGridCells and a longer link loop.
  router->addBlockFixed(gate, 0, 0);
  router->addBlockFixed(drive, 0, 1);
  router->addBlockFixed(amp, 0, 2);
  router->addBlockFixed(ir, 0, 3);
  router->addBlockFixed(reverb, 0, 4);
  router->setBlockDefault(gate, 0, 0);
  router->setBlockDefault(drive, 0, 1);
  router->setBlockDefault(amp, 0, 2);
  router->setBlockDefault(ir, 0, 3);
  router->setBlockDefault(reverb, 0, 4);
  for (int c = 1; c <= 4; c++) router->setLinkFixedAt(true, 0, c);

  make_chain_actions(output, router);

  assign.push_back(new NodeItem(root, "assign1", "Assign 1", "", "assign"));
  assign.push_back(new NodeItem(root, "assign2", "Assign 2", "", "assign"));
  assign.push_back(new NodeItem(root, "assign3", "Assign 3", "", "assign"));
  assign.push_back(new NodeItem(root, "assign4", "Assign 4", "", "assign"));
  for (NodeItem* a : assign) Storage::addItem(a);

  auto* midiA = make_midi_address(misc);
  auto* cpst = new NodeControlMidiPC(root, "cpst", "Midi PC", preset, 0, midiA);

  // The number matches the node id. Controller 1 sets the volume here, while in the PRO map it
  // switches the drive.
  new NodeControlMidiCC(root, "_cc1", "Midi CC", vol, 1, midiA);
  new NodeControlMidiCC(root, "_cc3", "Midi CC", amp->getOnOff(), 3, midiA);
  new NodeControlMidiCC(root, "_cc5", "Midi CC", reverb->getOnOff(), 5, midiA);
  new NodeControlMidiCC(root, "_cc11", "Midi CC", tuner->getOnOff(), 11, midiA);
  make_preset_step_controls(root, preset, midiA, {"_cc12", 12}, {"_cc13", 13});

  make_controllers(root, pst, misc, midiA, preset);

  // Every block folder and effect exists now, so a stored preset name recalls its preset here.
  Storage::addItem(preset);
  Storage::addItem(midiA);
  Storage::addItem(cpst);

  // compile() tests for the text "CCW", so a renamed choice must change there too.
  encoder = new NodeEnum(misc, "encoder", "Encoder mode", {"CW", "CCW"}, "CW");
  Storage::addItem(encoder);
  auto* fswMode = new NodeEnum(misc, "fsw_mode", "Footswitch mode", {"A-B-C", "A-B", "ON/OFF"}, "A-B-C");
  Storage::addItem(fswMode);

  const PedalNodes pedalNodes = make_pedal_nodes(folders.ctrl);
  tev = pedalNodes.tev;
  hlv = pedalNodes.hlv;
  clvl = pedalNodes.clvl;

  // From now on a preset recall crossfades like a chain change.
  preset->setOnChange(AudioProcessor::debounce);

  new NodeAction(misc, "factory", "Factory reset", "smp_cfm", factoryResetCallback, this);

  // Comes last because the pages are given this object, whose fields are all filled by now.
  make_core_pages(this, app, root);
}

bool PlenxCore::exec(void*, CycleBuffer) {
  return false;
}

void PlenxCore::setInfoData() {
  write_edition_identity(false);
}

void PlenxCore::factory_reset() {
  clear_stored_lists(amp, drive, ir, presets);
}

// Both nodes are read at each call, so a changed volume or level reaches the mixer at the next
// compile().
float PlenxCore::masterGain() {
  return core_master_gain(vol->getValue(), level->getValue());
}

bool PlenxCore::compile() {
  bsp->ccw = encoder->isValue("CCW");

  if (onOff->isValue(NodeOnOff::ON)) {
    // The fifth and sixth values, which the bypass branch sets to 1, stay 0 here, so the chain and
    // the raw input are never both turned up.
    const float gain = masterGain();
    mixer->setMixerValue(gain, gain, 0, 0, 0, 0, 0, 0);
  } else {
    // The whole chain bypassed: the raw codec input at unity, whatever the master volume.
    mixer->setMixerValue(0, 0, 0, 0, 1, 1, 0, 0);
  }

  // The nodes hold percentages: 25 becomes a heel of 0.25. The pedal status goes the other way, so
  // a pedal value of 0.5 shows as 50.
  bsp->heel = hlv->getValue() * 0.01f;
  bsp->toe = tev->getValue() * 0.01f;
  clvl->setValue(bsp->pedalValue.load() * 100.0f);
  return false;
}
