/*
 * Builds each edition's page stack and connects the home page to the nodes it works with. Nodes
 * that the edition holds as members are passed directly, while effect parameters are found by name
 * through float_in and find_in_subtree, so the effects and their nodes must exist before the pages
 * are made. A name that is not found reaches the page as a null pointer.
 */
#include "app/EditionPages.h"

#include <cstring>

#include "app/Effects/NamPlayer.h"
#include "app/Effects/NoiseGate.h"
#include "app/Effects/ReverbFDN8.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxCore.h"
#include "app/PlenxPro.h"
#include "ui/pages/CoreHome.h"
#include "ui/pages/DrawerTempo.h"
#include "ui/pages/DrawerTuner.h"
#include "ui/pages/Home.h"
#include "zuro/Node.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodePreset.h"

Node* find_in_subtree(Node* top, const char* id) {
  if (top == nullptr) return nullptr;
  for (Node* c : top->getChildren()) {
    if (std::strcmp(c->getName(), id) == 0) return c;
    // An earlier child's whole subtree is searched before the next child's own name: with children
    // "a" and "low", where "a" also holds a "low", the inner one is returned.
    if (Node* inner = find_in_subtree(c, id)) return inner;
  }
  return nullptr;
}

namespace {

NodeFloat* float_in(AudioBlock* block, const char* id) {
  // The search starts at the block's parent, so the parameter may lie beside the block; a node of
  // that name that is no NodeFloat gives null too.
  return block != nullptr ? dynamic_cast<NodeFloat*>(find_in_subtree(block->getParent(), id)) : nullptr;
}

}  // namespace

void make_pro_pages(PlenxPro* e, Node* app) {
  auto* home = new Home(app, nullptr, e->preset, e->tuner, e->tempo, e->assign, e->router);
  e->pages = {home, new DrawerTempo(e->tempo), new DrawerTuner(e->tuner)};
  home->setControls(float_in(e->amp, "low"), float_in(e->amp, "mid"), float_in(e->amp, "treble"),
                    float_in(e->amp, "gain"));
  home->setVolumeNode(e->vol);
  home->setLevelNode(e->level);
  home->setTuner(e->tuner);
}

void make_core_pages(PlenxCore* e, Node* app, Node* root) {
  auto* home = new PlenxCoreDrawers::Home(app, nullptr, e->preset, e->tuner, e->assign, e->router);
  e->pages = {home, new DrawerTuner(e->tuner)};
  home->setControls(nullptr, e->vol, float_in(e->amp, "gain"), "Preset", "Volume", "Gain");
  home->setAltControls(float_in(e->amp, "low"), float_in(e->amp, "mid"), float_in(e->amp, "treble"));
  home->setAltControls2(float_in(e->reverb, "mix"), float_in(e->reverb, "decay"), float_in(e->gate, "threshold"));
  home->setVolumeNode(e->vol);
  home->setLevelNode(e->level);
  home->setPresetStatus(e->color, e->onOff);
  home->setFootswitchMode(dynamic_cast<NodeEnum*>(find_in_subtree(root, "fsw_mode")));
  home->setTuner(e->tuner);
}
