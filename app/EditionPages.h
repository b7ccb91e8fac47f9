// The pages each edition builds at the end of its constructor: the home page at the bottom of the page stack, then
// the overlays that stay above it for the life of the process (tap tempo on PRO, the tuner on both).
//
// Threads: the main thread, before the system tasks start. The pages are owned by the page stack.
#pragma once

class Node;
class PlenxCore;
class PlenxPro;

// The first node named id in the subtree under top (depth first, top excluded); null when there is none.
Node* find_in_subtree(Node* top, const char* id);

// Home(app, none, preset, Tuner, Tempo, assigns, grid), DrawerTempo, DrawerTuner, then the home page's knobs
// (amp "low", "mid", "treble", "gain"), volume, level and tuner.
void make_pro_pages(PlenxPro* edition, Node* app);
// PlenxCoreDrawers::Home(app, none, preset, Tuner, assigns, grid) and DrawerTuner, then the home page's controls
// (preset position, volume, amp gain; amp low/mid/treble; reverb mix and decay, gate threshold) and nodes.
void make_core_pages(PlenxCore* edition, Node* app, Node* root);
