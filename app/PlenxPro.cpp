/*
 * Builds the PRO parameter tree, its effects and a one-row grid of 14 cells, then turns settings
 * into outputs whenever compile() runs. The helpers fill the PlenxPro object in stages whose order
 * matters: presets and router, block folders, tempo, effects, grid, MIDI map, settings, with later
 * stages using pointers stored by earlier ones. compile() takes LED duties and switch states from
 * computeOutputs(), writes them to the shift-register array, and passes the master gain to the
 * mixer and the pedal calibration to the board. Audio is left to the blocks and the mixer.
 */
#include "app/PlenxPro.h"

#include <initializer_list>

#include "app/EditionIdentity.h"
#include "app/EditionOutputs.h"
#include "app/EditionPages.h"
#include "app/EditionParts.h"
#include "app/Effects/Chorus.h"
#include "app/Effects/Compressor.h"
#include "app/Effects/Crossover.h"
#include "app/Effects/DelayEngine.h"
#include "app/Effects/DetuneChorus.h"
#include "app/Effects/DynaComp.h"
#include "app/Effects/Equalizer.h"
#include "app/Effects/Expr.h"
#include "app/Effects/Flanger.h"
#include "app/Effects/Harmonizer.h"
#include "app/Effects/Input.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/Mixer.h"
#include "app/Effects/ModulationsEngine.h"
#include "app/Effects/NamPlayer.h"
#include "app/Effects/NoiseGate.h"
#include "app/Effects/ParametricEq.h"
#include "app/Effects/Pickup.h"
#include "app/Effects/PitchShifter.h"
#include "app/Effects/ReverbFDN8.h"
#include "app/Effects/Rotary.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxProBsp.h"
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
  // Must name the type of the pointer the constructor passed, PlenxPro*, because a void* carries
  // no type to check.
  static_cast<PlenxPro*>(edition)->factory_reset();
}

// Cells of the grid's one row.
constexpr int kGridCells = 14;

// The id is what tells blocks apart: "eq" and "eq2" share name, colour, image and category.
NodeBlock* block(NodeItem* app, const char* id, const char* name, int colour, const char* img, const char* cat) {
  return new NodeBlock(app, id, name, colour, img, cat, 0);
}

// The block folders under "app", one per effect slot, in the order the pages list them.
struct Blocks {
  // These 24 folders match the effects that make_effects() builds and place_blocks() registers, so
  // a new slot needs a line in each of those places.
  NodeBlock *gate, *pitch, *pitchTime, *exp, *comp, *dynaComp, *modPre, *flanger, *chorus, *drive, *amp, *ir, *eq, *eq2,
      *parametricEq, *crossover, *mod, *delay, *delay2, *reverb, *reverb2, *pickup, *dtchr, *rotary;
};

Blocks make_blocks(NodeItem* app) {
  // Starts with every pointer null, so a folder forgotten below reaches its effect as null and not
  // as an undefined value.
  Blocks b{};
  b.gate = block(app, "gate", "Gate", 0x888844, "gate", "Gate");
  b.pitch = block(app, "pitch", "Poly Pitch", 0xFFC0CB, "pitch", "Pitch");
  b.pitchTime = block(app, "pitch_time", "Classic Pitch", 0xFFC0CB, "pitch", "Pitch");
  b.exp = block(app, "exp", "Expression", 0x88FF66, "expr", "Expr");
  b.comp = block(app, "comp", "Compressor", 0xFFFF00, "comp", "Comp");
  b.dynaComp = block(app, "dyna_comp", "Dynamic Comp", 0xFFFF00, "comp", "Comp");
  b.modPre = block(app, "mod_pre", "Mod Engine", 0x00FFFF, "mod", "Mod");
  b.flanger = block(app, "flanger", "Vintage Flanger", 0x00FFFF, "flanger", "Mod");
  b.chorus = block(app, "chorus", "Vintage Chorus", 0x00FFFF, "chorus", "Mod");
  b.drive = block(app, "drive", "Drive", 0xFF6600, "drive", "Drive");
  b.amp = block(app, "amp", "Amp", 0xFF0000, "amp", "Amp");
  b.ir = block(app, "ir", "IR", 0xFF8844, "ir", "IR");
  b.eq = block(app, "eq", "Graphic EQ", 0xFFAA00, "eq", "EQ");
  b.eq2 = block(app, "eq2", "Graphic EQ", 0xFFAA00, "eq", "EQ");
  b.parametricEq = block(app, "parametric_eq", "Parametric EQ", 0xFFAA00, "pareq", "EQ");
  b.crossover = block(app, "crossover", "Crossover", 0xFFAA00, "filter", "Filter");
  b.mod = block(app, "mod", "Mod Engine", 0x00FFFF, "mod", "Mod");
  b.delay = block(app, "delay", "Delay Engine", 0x00FF00, "delay", "Delay");
  b.delay2 = block(app, "delay2", "Delay Engine", 0x00FF00, "delay", "Delay");
  // An empty folder with no effect behind it: never registered with the grid, so never placed or processed.
  block(app, "pcm42", "PCM42", 0x00FF00, "delay", "Delay");
  b.reverb = block(app, "reverb", "Reverb Engine", 0xFF00FF, "reverb", "Reverb");
  b.reverb2 = block(app, "reverb2", "Reverb Engine", 0xFF00FF, "reverb", "Reverb");
  b.pickup = block(app, "pickup", "Pickup Sim", 0xCCCCCC, "misc", "Misc");
  b.dtchr = block(app, "dtchr", "Detune Chorus", 0xFF0000, "chorus", "Mod");
  b.rotary = block(app, "rotary", "Rotary", 0x00FFFF, "rotary", "Mod");
  return b;
}

// The tempo and the master folder's nodes; returns the preset-specific folder "pst".
NodeItem* make_master(PlenxPro& e, NodeItem* output) {
  // Needs e.preset to be set already. It comes first because the preset tempo below is added to it
  // as a source, and make_effects() later hands it to the modulation, delay and rotary effects.
  e.tempo = new Tempo(output, e.preset);

  e.vol = new NodeFloat(output, "vol", "Volume", 0, 100, 50, "%", 0.5f, false, 0);
  auto* pst = new NodeItem(output, "pst", "Preset Specific", "", "vfolder");
  e.level = new NodeFloat(pst, "level", "Level", -20, 20, 0, "dB", 0.5f, false, 1);
  auto* tmp = new NodeFloat(pst, "tmp", "Preset TEMPO", 30, 240, 120, "BPM", 0.5f, false, 1);
  // computeOutputs() reads the red, green and blue parts of this node for the LED duties.
  e.color = new NodeColor(pst, "color", "Preset Color", "00AA00");
  e.tempo->addTempoSource(tmp, "Preset");
  // The master volume belongs to the unit, not to the preset.
  e.preset->addIgnoreNode(e.vol);
  Storage::addItem(e.vol);
  return pst;
}

// Every effect in its block folder (the tuner and the input in their settings folders), then the mixer.
void make_effects(PlenxPro& e, NodeItem* app, Node* root, const Blocks& b, const EditionFolders& f) {
  // The ids "nam_amp" and "nam_drive" keep the two players' model lists apart; factory_reset()
  // passes on both players.
  e.amp = new NamPlayer(b.amp, root, e.preset, "nam_amp", "Amps", "Nam Amp", true);
  e.drive = new NamPlayer(b.drive, root, e.preset, "nam_drive", "Drives", "Nam Drive");
  e.modPre = new ModulationsEngine(b.modPre, e.tempo);
  e.flanger = new Flanger(b.flanger);
  e.chorus = new Chorus(b.chorus);
  e.comp = new Compressor(b.comp, e.preset);
  e.dynaComp = new DynaComp(b.dynaComp, e.preset);
  e.exp = new Expr(b.exp);
  e.pitch = new Harmonizer(b.pitch);
  e.pitchTime = new PitchShifter(b.pitchTime);
  // Jack detection reads input bits 1 and 2 of the board's shift-register array.
  set_jack_bit_reader(IOArray::get_bit);
  e.input = new Input(f.input);
  // Needs e.input from the line above for its getInput() argument.
  e.gate = new NoiseGate(b.gate, 3, NoiseGate::kSelectable, nullptr, e.input->getInput(), false, true);
  e.tuner = new Tuner(f.tuner, false);
  e.pickup = new Pickup(b.pickup, false);
  e.ir = new IrLoader(b.ir, root, "ir_list");
  e.eq = new Equalizer(b.eq);
  e.eq2 = new Equalizer(b.eq2);
  e.parametricEq = new ParametricEq(b.parametricEq);
  e.crossover = new Crossover(b.crossover);
  e.mod = new ModulationsEngine(b.mod, e.tempo);
  // Both delays are given the same Tempo object, as are the two modulation engines and the rotary,
  // so one tempo serves them all.
  e.delay = new DelayEngine(b.delay, e.tempo);
  e.delay2 = new DelayEngine(b.delay2, e.tempo);
  e.reverb = new ReverbFDN8(b.reverb);
  e.reverb2 = new ReverbFDN8(b.reverb2);
  e.dtchr = new DetuneChorus(b.dtchr);
  e.rotary = new Rotary(b.rotary, e.tempo);
  e.mixer = new Mixer(app, AudioProcessor::getInput()->samples);
}

// The grid: the freely placed blocks, the three fixed ones, and the default chain.
void place_blocks(PlenxPro& e) {
  AudioRouter* router = e.router;
  // These 21 free blocks and the three fixed ones below cover the 24 folders that have an effect.
  // An effect left out of both groups would have its nodes in the tree but would not be registered
  // with the grid here.
  for (AudioBlock* b :
       std::initializer_list<AudioBlock*>{e.mod,       e.modPre, e.flanger,   e.chorus, e.eq,   e.eq2,   e.parametricEq,
                                          e.crossover, e.delay2, e.reverb2,   e.ir,     e.exp,  e.drive, e.comp,
                                          e.dynaComp,  e.pitch,  e.pitchTime, e.pickup, e.gate, e.dtchr, e.rotary}) {
    router->addBlock(b);
  }
  // Columns 6, 11 and 12 return for the same blocks in the defaults below; the two places must
  // stay equal.
  router->addBlockFixed(e.amp, 0, 6);
  router->addBlockFixed(e.delay, 0, 11);
  router->addBlockFixed(e.reverb, 0, 12);
  // Twelve of the 24 blocks get a default cell. Columns 9 and 13 of the 14 (0 to 13) get none, and
  // the other twelve blocks, such as eq2 and delay2, are registered without a starting place.
  router->setBlockDefault(e.gate, 0, 0);
  router->setBlockDefault(e.pitch, 0, 1);
  router->setBlockDefault(e.exp, 0, 2);
  router->setBlockDefault(e.comp, 0, 3);
  router->setBlockDefault(e.modPre, 0, 4);
  router->setBlockDefault(e.drive, 0, 5);
  router->setBlockDefault(e.amp, 0, 6);
  router->setBlockDefault(e.ir, 0, 7);
  router->setBlockDefault(e.eq, 0, 8);
  router->setBlockDefault(e.mod, 0, 10);
  router->setBlockDefault(e.delay, 0, 11);
  router->setBlockDefault(e.reverb, 0, 12);
}

// The four assignable cells, stored.
void make_assigns(PlenxPro& e, Node* root) {
  // Runs after place_blocks(). In the default chain columns 2, 5, 11 and 12 belong to expression,
  // drive, delay and reverb, so moving one of those defaults means changing the column here as
  // well.
  e.assign.push_back(new NodeItem(root, "assign1", "Assign 1", e.router->getPositionAt(0, 2), "assign"));
  e.assign.push_back(new NodeItem(root, "assign2", "Assign 2", e.router->getPositionAt(0, 5), "assign"));
  e.assign.push_back(new NodeItem(root, "assign3", "Assign 3", e.router->getPositionAt(0, 11), "assign"));
  e.assign.push_back(new NodeItem(root, "assign4", "Assign 4", e.router->getPositionAt(0, 12), "assign"));
  for (NodeItem* a : e.assign) Storage::addItem(a);
}

// The fixed MIDI map: program change to preset, control changes to the effects' switches, the volume and the
// preset steps. Returns the program-change control.
NodeControlMidiPC* make_midi_map(PlenxPro& e, Node* root, NodeEnum* midiA) {
  // Returned and not stored here, so that the constructor can add it to storage after the preset
  // it controls.
  auto* cpst = new NodeControlMidiPC(root, "cpst", "Midi PC", e.preset, 0, midiA);

  // Id and controller number go together, from 1 to 16 and then 20; 17 to 19 are left out of this
  // map. Some effects take several controllers: 6 switches the modulation engine and 7 its
  // tremolo, while 12, 13 and 14 switch expression, its volume and its wah.
  new NodeControlMidiCC(root, "_cc1", "Midi CC", e.drive->getOnOff(), 1, midiA);
  new NodeControlMidiCC(root, "_cc2", "Midi CC", e.modPre->getOnOff(), 2, midiA);
  new NodeControlMidiCC(root, "_cc3", "Midi CC", e.amp->getOnOff(), 3, midiA);
  new NodeControlMidiCC(root, "_cc4", "Midi CC", e.ir->getOnOff(), 4, midiA);
  new NodeControlMidiCC(root, "_cc5", "Midi CC", e.reverb->getOnOff(), 5, midiA);
  new NodeControlMidiCC(root, "_cc6", "Midi CC", e.mod->getOnOff(), 6, midiA);
  new NodeControlMidiCC(root, "_cc7", "Midi CC", e.mod->getTremoloOnOff(), 7, midiA);
  new NodeControlMidiCC(root, "_cc8", "Midi CC", e.comp->getOnOff(), 8, midiA);
  new NodeControlMidiCC(root, "_cc9", "Midi CC", e.gate->getOnOff(), 9, midiA);
  new NodeControlMidiCC(root, "_cc10", "Midi CC", e.delay->getOnOff(), 10, midiA);
  new NodeControlMidiCC(root, "_cc11", "Midi CC", e.tuner->getOnOff(), 11, midiA);
  new NodeControlMidiCC(root, "_cc12", "Midi CC", e.exp->getOnOff(), 12, midiA);
  new NodeControlMidiCC(root, "_cc13", "Midi CC", e.exp->getVolOnOff(), 13, midiA);
  new NodeControlMidiCC(root, "_cc14", "Midi CC", e.exp->getWahOnOff(), 14, midiA);
  new NodeControlMidiCC(root, "_cc15", "Midi CC", e.eq->getOnOff(), 15, midiA);
  new NodeControlMidiCC(root, "_cc16", "Midi CC", e.pitch->getOnOff(), 16, midiA);
  new NodeControlMidiCC(root, "_cc20", "Midi CC", e.vol, 20, midiA);
  // The preset steps use 21 and 22 here; the CORE map has them on 12 and 13, which this map gives
  // to expression.
  make_preset_step_controls(root, e.preset, midiA, {"_cc21", 21}, {"_cc22", 22});
  return cpst;
}

// Ground lift, headphone mode and encoder direction, stored.
void make_misc_settings(PlenxPro& e, NodeItem* misc) {
  // computeOutputs() compares with the ON value and the text "MONO/L", and compile() with "CCW". A
  // choice renamed only here would no longer match, and its setting would count as off.
  e.lift = new NodeOnOff(misc, "lift", "Ground Lift", "OFF");
  e.headp = new NodeEnum(misc, "headp", "Headphones", {"STEREO", "MONO/L"}, "STEREO");
  e.encoder = new NodeEnum(misc, "encoder", "Encoder mode", {"CW", "CCW"}, "CW");
  Storage::addItem(e.lift);
  Storage::addItem(e.headp);
  Storage::addItem(e.encoder);
}

}  // namespace

PlenxPro::PlenxPro(NodeItem* app, Node* root) : AudioBlock("PlenxPro", app, exec, 0) {
  bsp = new PlenxProBsp();
  setInfoData();

  const PresetParts parts = make_presets(app, root, kGridCells);
  presets = parts.presets;
  preset = parts.preset;
  router = parts.router;
  const Blocks blocks = make_blocks(app);
  const EditionFolders folders = make_edition_folders(app, root);
  NodeItem* pst = make_master(*this, folders.output);
  make_effects(*this, app, root, blocks, folders);
  // Reads the effect pointers out of this object, so every effect must have been created by now.
  place_blocks(*this);
  make_chain_actions(folders.output, router);
  make_assigns(*this, root);

  NodeEnum* midiA = make_midi_address(folders.misc);
  NodeControlMidiPC* cpst = make_midi_map(*this, root, midiA);
  make_controllers(root, pst, folders.misc, midiA, preset);
  // Every block folder and effect exists now, so a stored preset name recalls its preset here.
  Storage::addItem(preset);
  Storage::addItem(midiA);
  Storage::addItem(cpst);

  make_misc_settings(*this, folders.misc);
  // The three nodes are kept in fields for compile(), which reads heel and toe from hlv and tev
  // and writes the pedal status to clvl.
  const PedalNodes pedalNodes = make_pedal_nodes(folders.ctrl);
  tev = pedalNodes.tev;
  hlv = pedalNodes.hlv;
  clvl = pedalNodes.clvl;

  // From now on a preset recall crossfades like a chain change.
  preset->setOnChange(AudioProcessor::debounce);

  new NodeItem(root, "usb", "USB", "", "sfolder");
  new NodeAction(folders.misc, "factory", "Factory reset", "smp_cfm", factoryResetCallback, this);

  // Comes last because the pages are given this object, whose nodes and effects are all in place
  // by now.
  make_pro_pages(this, app);
}

bool PlenxPro::exec(void*, CycleBuffer) {
  return false;
}

void PlenxPro::setInfoData() {
  write_edition_identity(true);
}

void PlenxPro::factory_reset() {
  // Only these four are handed over: the amp and drive players, the impulse responses and the
  // presets. Settings such as volume or encoder mode are not passed.
  clear_stored_lists(amp, drive, ir, presets);
}

// Collects the state from the nodes and returns it without writing to the array, so the values can
// be examined apart from compile(), which does the writing.
PlenxPro::Outputs PlenxPro::computeOutputs() {
  Outputs out{};
  // Tuner state, preset index and preset colour all go in together; the choice between them is
  // made in pro_led_duties(), not here.
  out.ledDuty = pro_led_duties(tuner->getOnOff()->isValue(NodeOnOff::ON), tuner->getLag(), tuner->getCents(),
                               preset->getIndex(), color->getR(), color->getG(), color->getB());
  out.groundLift = lift->isValue(NodeOnOff::ON);
  out.headphoneMono = headp->isValue("MONO/L");
  return out;
}

// Reads both nodes afresh at each call, and compile() uses the result unchanged for the first two
// mixer values.
float PlenxPro::masterGain() {
  return pro_master_gain(vol->getValue(), level->getValue());
}

bool PlenxPro::compile() {
  const Outputs out = computeOutputs();
  // ledDuty[k] belongs to the output number in kProLedOutputs[k], so the two must keep the same
  // order. The bit stays 1 and the duty alone sets the brightness.
  for (size_t k = 0; k < kProLedOutputs.size(); k++) {
    IOArray::set_bit(kProLedOutputs[k], 1);
    IOArray::set_pwm(kProLedOutputs[k], out.ledDuty[k]);
  }
  // Ground lift and headphone mono carry their state in the bit, so they pass -1 where an LED
  // passes a duty.
  IOArray::set_bit(kGroundLiftOutput, out.groundLift ? 1 : 0);
  IOArray::set_pwm(kGroundLiftOutput, -1);
  IOArray::set_bit(kHeadphoneMonoOutput, out.headphoneMono ? 1 : 0);
  IOArray::set_pwm(kHeadphoneMonoOutput, -1);

  bsp->ccw = encoder->isValue("CCW");

  // There is no chain switch as in the CORE edition: the gain goes to the first two values on
  // every pass and the other six stay 0.
  const float gain = masterGain();
  mixer->setMixerValue(gain, gain, 0, 0, 0, 0, 0, 0);

  // The nodes hold percentages: 10 becomes a heel of 0.1, and 90 a toe of 0.9.
  bsp->heel = hlv->getValue() * 0.01f;
  bsp->toe = tev->getValue() * 0.01f;
  // Goes the other way, from the board to the tree: a pedal value of 0.25 shows as 25.
  clvl->setValue(bsp->pedalValue.load() * 100.0f);
  return false;
}
