#include "app/PlenxPro.h"
#include "app/EditionPages.h"

#include <initializer_list>

#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "app/Effects/Chorus.h"
#include "app/Effects/Compressor.h"
#include "app/Effects/Crossover.h"
#include "app/Effects/DelayEngine.h"
#include "app/Effects/DetuneChorus.h"
#include "app/Effects/DynaComp.h"
#include "app/EditionIdentity.h"
#include "app/EditionParts.h"
#include "app/EditionOutputs.h"
#include "app/Effects/Equalizer.h"
#include "app/Effects/Expr.h"
#include "app/Effects/Flanger.h"
#include "app/Effects/Harmonizer.h"
#include "zuro/driver/IOArray.h"
#include "app/Effects/Input.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/Mixer.h"
#include "app/Effects/ModulationsEngine.h"
#include "app/Effects/NamPlayer.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeControlMulti.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "app/Effects/NoiseGate.h"
#include "app/Effects/ParametricEq.h"
#include "app/Effects/Pickup.h"
#include "app/Effects/PitchShifter.h"
#include "app/PlenxProBsp.h"
#include "app/Effects/ReverbFDN8.h"
#include "app/Effects/Rotary.h"
#include "zuro/Storage.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"

namespace {

// The "factory" action's callback; the "action task" runs it.
void factoryResetCallback(void* edition) { static_cast<PlenxPro*>(edition)->factory_reset(); }

NodeBlock* block(NodeItem* app, const char* id, const char* name, int colour, const char* img, const char* cat) {
  return new NodeBlock(app, id, name, colour, img, cat, 0);
}

}  // namespace

PlenxPro::PlenxPro(NodeItem* app, Node* root) : AudioBlock("PlenxPro", app, exec, 0) {
  bsp = new PlenxProBsp();
  setInfoData();

  presets = new NodeList(root, "presets", "Presets", "pst_pst", 32768, 60, 1024, false);
  presets->setGroup(3);
  presets->setStyleImg("pst");
  preset = new NodePresetRouter(app, "preset", "Preset", "", presets);
  router = new AudioRouter(app, 1, 14, 14);
  preset->setRouter(router);

  NodeBlock* gateBlock = block(app, "gate", "Gate", 0x888844, "gate", "Gate");
  NodeBlock* pitchBlock = block(app, "pitch", "Poly Pitch", 0xFFC0CB, "pitch", "Pitch");
  NodeBlock* pitchTimeBlock = block(app, "pitch_time", "Classic Pitch", 0xFFC0CB, "pitch", "Pitch");
  NodeBlock* expBlock = block(app, "exp", "Expression", 0x88FF66, "expr", "Expr");
  NodeBlock* compBlock = block(app, "comp", "Compressor", 0xFFFF00, "comp", "Comp");
  NodeBlock* dynaCompBlock = block(app, "dyna_comp", "Dynamic Comp", 0xFFFF00, "comp", "Comp");
  NodeBlock* modPreBlock = block(app, "mod_pre", "Mod Engine", 0x00FFFF, "mod", "Mod");
  NodeBlock* flangerBlock = block(app, "flanger", "Vintage Flanger", 0x00FFFF, "flanger", "Mod");
  NodeBlock* chorusBlock = block(app, "chorus", "Vintage Chorus", 0x00FFFF, "chorus", "Mod");
  NodeBlock* driveBlock = block(app, "drive", "Drive", 0xFF6600, "drive", "Drive");
  NodeBlock* ampBlock = block(app, "amp", "Amp", 0xFF0000, "amp", "Amp");
  NodeBlock* irBlock = block(app, "ir", "IR", 0xFF8844, "ir", "IR");
  NodeBlock* eqBlock = block(app, "eq", "Graphic EQ", 0xFFAA00, "eq", "EQ");
  NodeBlock* eq2Block = block(app, "eq2", "Graphic EQ", 0xFFAA00, "eq", "EQ");
  NodeBlock* parametricEqBlock = block(app, "parametric_eq", "Parametric EQ", 0xFFAA00, "pareq", "EQ");
  NodeBlock* crossoverBlock = block(app, "crossover", "Crossover", 0xFFAA00, "filter", "Filter");
  NodeBlock* modBlock = block(app, "mod", "Mod Engine", 0x00FFFF, "mod", "Mod");
  NodeBlock* delayBlock = block(app, "delay", "Delay Engine", 0x00FF00, "delay", "Delay");
  NodeBlock* delay2Block = block(app, "delay2", "Delay Engine", 0x00FF00, "delay", "Delay");
  // An empty folder with no effect behind it: never registered with the grid, so never placed or processed.
  block(app, "pcm42", "PCM42", 0x00FF00, "delay", "Delay");
  NodeBlock* reverbBlock = block(app, "reverb", "Reverb Engine", 0xFF00FF, "reverb", "Reverb");
  NodeBlock* reverb2Block = block(app, "reverb2", "Reverb Engine", 0xFF00FF, "reverb", "Reverb");
  NodeBlock* pickupBlock = block(app, "pickup", "Pickup Sim", 0xCCCCCC, "misc", "Misc");
  NodeBlock* dtchrBlock = block(app, "dtchr", "Detune Chorus", 0xFF0000, "chorus", "Mod");
  NodeBlock* rotaryBlock = block(app, "rotary", "Rotary", 0x00FFFF, "rotary", "Mod");

  auto* output = new NodeItem(app, "output", "Master", "", "master");
  auto* settings = new NodeItem(root, "settings", "Settings", "", "sfolder");
  auto* tunerFolder = new NodeItem(settings, "tuner", "Tuner", "", "hfolder");
  auto* inputFolder = new NodeItem(settings, "input", "Input", "", "hfolder");
  auto* misc = new NodeItem(settings, "misc", "Misc", "", "hfolder");
  auto* ctrl = new NodeItem(settings, "ctrl", "Ctrl", "", "hfolder");
  output->setStyleMode("mini");
  output->setStyleImg("master");

  tempo = new Tempo(output, preset);

  vol = new NodeFloat(output, "vol", "Volume", 0, 100, 50, "%", 0.5f, false, 0);
  auto* pst = new NodeItem(output, "pst", "Preset Specific", "", "vfolder");
  level = new NodeFloat(pst, "level", "Level", -20, 20, 0, "dB", 0.5f, false, 1);
  auto* tmp = new NodeFloat(pst, "tmp", "Preset TEMPO", 30, 240, 120, "BPM", 0.5f, false, 1);
  color = new NodeColor(pst, "color", "Preset Color", "00AA00");
  tempo->addTempoSource(tmp, "Preset");
  // The master volume belongs to the unit, not to the preset.
  preset->addIgnoreNode(vol);
  Storage::addItem(vol);

  amp = new NamPlayer(ampBlock, root, preset, "nam_amp", "Amps", "Nam Amp", true);
  drive = new NamPlayer(driveBlock, root, preset, "nam_drive", "Drives", "Nam Drive");
  modPre = new ModulationsEngine(modPreBlock, tempo);
  flanger = new Flanger(flangerBlock);
  chorus = new Chorus(chorusBlock);
  comp = new Compressor(compBlock, preset);
  dynaComp = new DynaComp(dynaCompBlock, preset);
  exp = new Expr(expBlock);
  pitch = new Harmonizer(pitchBlock);
  pitchTime = new PitchShifter(pitchTimeBlock);
  // Jack detection reads input bits 1 and 2 of the board's shift-register array.
  set_jack_bit_reader(IOArray::get_bit);
  input = new Input(inputFolder);
  gate = new NoiseGate(gateBlock, 3, NoiseGate::kSelectable, nullptr, input->getInput(), false, true);
  tuner = new Tuner(tunerFolder, false);
  pickup = new Pickup(pickupBlock, false);
  ir = new IrLoader(irBlock, root, "ir_list");
  eq = new Equalizer(eqBlock);
  eq2 = new Equalizer(eq2Block);
  parametricEq = new ParametricEq(parametricEqBlock);
  crossover = new Crossover(crossoverBlock);
  mod = new ModulationsEngine(modBlock, tempo);
  delay = new DelayEngine(delayBlock, tempo);
  delay2 = new DelayEngine(delay2Block, tempo);
  reverb = new ReverbFDN8(reverbBlock);
  reverb2 = new ReverbFDN8(reverb2Block);
  dtchr = new DetuneChorus(dtchrBlock);
  rotary = new Rotary(rotaryBlock, tempo);
  mixer = new Mixer(app, AudioProcessor::getInput()->samples);

  for (AudioBlock* b : std::initializer_list<AudioBlock*>{mod, modPre, flanger, chorus, eq, eq2, parametricEq,
                                                          crossover, delay2, reverb2, ir, exp, drive, comp, dynaComp,
                                                          pitch, pitchTime, pickup, gate, dtchr, rotary}) {
    router->addBlock(b);
  }
  router->addBlockFixed(amp, 0, 6);
  router->addBlockFixed(delay, 0, 11);
  router->addBlockFixed(reverb, 0, 12);
  router->setBlockDefault(gate, 0, 0);
  router->setBlockDefault(pitch, 0, 1);
  router->setBlockDefault(exp, 0, 2);
  router->setBlockDefault(comp, 0, 3);
  router->setBlockDefault(modPre, 0, 4);
  router->setBlockDefault(drive, 0, 5);
  router->setBlockDefault(amp, 0, 6);
  router->setBlockDefault(ir, 0, 7);
  router->setBlockDefault(eq, 0, 8);
  router->setBlockDefault(mod, 0, 10);
  router->setBlockDefault(delay, 0, 11);
  router->setBlockDefault(reverb, 0, 12);

  new NodeAction(output, "c_chain", "Clear Chain", "smp_cfm", clearChainCallback, router);
  new NodeAction(output, "d_chain", "Load Default Chain", "smp_cfm", loadDefaultChainCallback, router);

  assign.push_back(new NodeItem(root, "assign1", "Assign 1", router->getPositionAt(0, 2), "assign"));
  assign.push_back(new NodeItem(root, "assign2", "Assign 2", router->getPositionAt(0, 5), "assign"));
  assign.push_back(new NodeItem(root, "assign3", "Assign 3", router->getPositionAt(0, 11), "assign"));
  assign.push_back(new NodeItem(root, "assign4", "Assign 4", router->getPositionAt(0, 12), "assign"));
  for (NodeItem* a : assign) Storage::addItem(a);

  auto* midiA = make_midi_address(misc);
  auto* cpst = new NodeControlMidiPC(root, "cpst", "Midi PC", preset, 0, midiA);

  new NodeControlMidiCC(root, "_cc1", "Midi CC", drive->getOnOff(), 1, midiA);
  new NodeControlMidiCC(root, "_cc2", "Midi CC", modPre->getOnOff(), 2, midiA);
  new NodeControlMidiCC(root, "_cc3", "Midi CC", amp->getOnOff(), 3, midiA);
  new NodeControlMidiCC(root, "_cc4", "Midi CC", ir->getOnOff(), 4, midiA);
  new NodeControlMidiCC(root, "_cc5", "Midi CC", reverb->getOnOff(), 5, midiA);
  new NodeControlMidiCC(root, "_cc6", "Midi CC", mod->getOnOff(), 6, midiA);
  new NodeControlMidiCC(root, "_cc7", "Midi CC", mod->getTremoloOnOff(), 7, midiA);
  new NodeControlMidiCC(root, "_cc8", "Midi CC", comp->getOnOff(), 8, midiA);
  new NodeControlMidiCC(root, "_cc9", "Midi CC", gate->getOnOff(), 9, midiA);
  new NodeControlMidiCC(root, "_cc10", "Midi CC", delay->getOnOff(), 10, midiA);
  new NodeControlMidiCC(root, "_cc11", "Midi CC", tuner->getOnOff(), 11, midiA);
  new NodeControlMidiCC(root, "_cc12", "Midi CC", exp->getOnOff(), 12, midiA);
  new NodeControlMidiCC(root, "_cc13", "Midi CC", exp->getVolOnOff(), 13, midiA);
  new NodeControlMidiCC(root, "_cc14", "Midi CC", exp->getWahOnOff(), 14, midiA);
  new NodeControlMidiCC(root, "_cc15", "Midi CC", eq->getOnOff(), 15, midiA);
  new NodeControlMidiCC(root, "_cc16", "Midi CC", pitch->getOnOff(), 16, midiA);
  new NodeControlMidiCC(root, "_cc20", "Midi CC", vol, 20, midiA);
  auto* up = new NodeAction(root, "pst_up", "Preset UP", "smp", presetUpCallback, preset);
  new NodeControlMidiCC(root, "_cc21", "Midi CC", up, 21, midiA);
  auto* down = new NodeAction(root, "pst_down", "Preset DOWN", "smp", presetDownCallback, preset);
  new NodeControlMidiCC(root, "_cc22", "Midi CC", down, 22, midiA);

  make_controllers(root, pst, misc, midiA, preset);

  // Every block folder and effect exists now, so a stored preset name recalls its preset here.
  Storage::addItem(preset);
  Storage::addItem(midiA);
  Storage::addItem(cpst);

  lift = new NodeOnOff(misc, "lift", "Ground Lift", "OFF");
  headp = new NodeEnum(misc, "headp", "Headphones", {"STEREO", "MONO/L"}, "STEREO");
  encoder = new NodeEnum(misc, "encoder", "Encoder mode", {"CW", "CCW"}, "CW");
  Storage::addItem(lift);
  Storage::addItem(headp);
  Storage::addItem(encoder);

  const PedalNodes pedalNodes = make_pedal_nodes(ctrl);
  tev = pedalNodes.tev;
  hlv = pedalNodes.hlv;
  clvl = pedalNodes.clvl;

  // From now on a preset recall crossfades like a chain change.
  preset->setOnChange(AudioProcessor::debounce);

  new NodeItem(root, "usb", "USB", "", "sfolder");
  new NodeAction(misc, "factory", "Factory reset", "smp_cfm", factoryResetCallback, this);

  make_pro_pages(this, app);
}

bool PlenxPro::exec(void*, float (*)[16]) { return false; }

void PlenxPro::setInfoData() { write_edition_identity(true); }

void PlenxPro::factory_reset() {
  clear_stored_lists(amp, drive, ir, presets);
}

PlenxPro::Outputs PlenxPro::computeOutputs() {
  Outputs out{};
  out.ledDuty = pro_led_duties(tuner->getOnOff()->isValue(NodeOnOff::ON), tuner->getLag(), tuner->getCents(),
                               preset->getIndex(), color->getR(), color->getG(), color->getB());
  out.groundLift = lift->isValue(NodeOnOff::ON);
  out.headphoneMono = headp->isValue("MONO/L");
  return out;
}

float PlenxPro::masterGain() { return pro_master_gain(vol->getValue(), level->getValue()); }

bool PlenxPro::compile() {
  const Outputs out = computeOutputs();
  for (size_t k = 0; k < kProLedOutputs.size(); k++) {
    IOArray::set_bit(kProLedOutputs[k], 1);
    IOArray::set_pwm(kProLedOutputs[k], out.ledDuty[k]);
  }
  IOArray::set_bit(kGroundLiftOutput, out.groundLift ? 1 : 0);
  IOArray::set_pwm(kGroundLiftOutput, -1);
  IOArray::set_bit(kHeadphoneMonoOutput, out.headphoneMono ? 1 : 0);
  IOArray::set_pwm(kHeadphoneMonoOutput, -1);

  bsp->ccw = encoder->isValue("CCW");

  const float gain = masterGain();
  mixer->setMixerValue(gain, gain, 0, 0, 0, 0, 0, 0);

  bsp->heel = hlv->getValue() * 0.01f;
  bsp->toe = tev->getValue() * 0.01f;
  clvl->setValue(bsp->pedalValue.load() * 100.0f);
  return false;
}
