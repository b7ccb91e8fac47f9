/*
 * Turns the messages of one chosen source into a status of 0..100 % and spreads it over the linked
 * parameters. The constructor collects the detected sources, builds the settings nodes and links
 * the controller to all collected sources, so choosing another source later just changes which
 * messages fromSource lets through. fromSource filters and scales a message, writes the status and
 * hands the previous status to driveLinks, which resolves the links and moves their targets.
 * sourceNames and sourceLabels share one index with the options of the source choice.
 */
#include "zuro/NodeControlMulti.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "porting/port_log.h"
#include "zuro/Control.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodePreset.h"
#include "zuro/TreeLock.h"

namespace {
constexpr const char* TAG = "NodeControlMulti";
constexpr int kKindControlChange = 3;

// Texts made at run time that nodes borrow as ids and display names. Each distinct text is kept once, in a set
// node that never moves and is never freed (the set itself outlives every node), so a borrowed pointer stays
// valid for the life of the process whatever else is added.
const char* lasting_text(const std::string& text) {
  static std::mutex mutex;
  static auto* texts = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  return texts->insert(text).first->c_str();
}

// The text is built in a stack buffer, so it has to pass through lasting_text before a node may
// borrow it.
const char* numbered(const char* format, int number) {
  char text[64];
  std::snprintf(text, sizeof text, format, number);
  return lasting_text(text);
}
}  // namespace

// The node moves into settings and the caller keeps the raw pointer, which survives growth of the
// vector because that moves the unique_ptr and not the node.
template <class T, class... Args>
T* NodeControlMulti::own(Args&&... args) {
  auto node = std::make_unique<T>(std::forward<Args>(args)...);
  T* raw = node.get();
  settings.push_back(std::move(node));
  return raw;
}

NodeControlMulti::NodeControlMulti(Node* parent, const char* id, const char* displayName, NodeEnum* channel_,
                                   Node* folder, NodePreset* preset_, int linkCount)
    : NodeControl(parent, id, displayName, nullptr, "", ""), channel(channel_), preset(preset_) {
  for (const std::string& name : Control::listSources()) {
    Source* found = Control::getSource(name.c_str());
    if (found == nullptr) continue;
    const char* shown = found->getLabel();
    if (name == "midi") {
      shown = kMidiLabel;
      // Read before the push below, so the size is the index this source is about to get.
      midiSourceIndex = static_cast<int>(sourceNames.size());
    }
    // The source's own text is kept, not the loop's copy, since fromSource compares pointers.
    sourceNames.push_back(found->getName());
    sourceLabels.push_back(shown);
    qv_printf("I (%s): %s - detected source %s %s\n", TAG, id, found->getName(), shown);
  }
  // Without a source no child is built and nothing is linked; sourceChoice stays null, which
  // fromSource tests first.
  if (sourceNames.empty()) {
    qv_printf("ERROR (%s): No detected source\n", TAG);
    return;
  }

  Node* home = folder != nullptr ? folder : parent;
  bool global = preset == nullptr;
  auto stored = [global](Storable* item) {
    if (global) Storage::addItem(item);
  };

  const char* initial = midiSourceIndex >= 0 ? kMidiLabel : sourceLabels[0];
  sourceChoice = own<NodeEnum>(home, "src", "Source", sourceLabels, initial);
  stored(sourceChoice);
  learn = own<NodeOnOff>(home, "lrn", "Learn", NodeOnOff::OFF);
  // Without a MIDI source address stays null, and fromSource reaches it behind the same index
  // test.
  if (midiSourceIndex >= 0) {
    address =
        own<NodeFloat>(home, numbered("opt%d_address", midiSourceIndex), "Address", 32, 127, 32, "", 0.5f, false, 0);
    stored(address);
  }
  status = own<NodeFloat>(home, "_st", "Status", 0, 100, 0, "%", 0.5f, false, 1);
  for (int i = 1; i <= linkCount; i++) {
    auto* linkFolder = own<NodeItem>(home, numbered("lnk%d", i), numbered("Link %d", i), "", "vfolder_tc");
    auto* minimum = own<NodeFloat>(linkFolder, "min", "Min Value", 0, 100, 0, "%", 0.5f, false, 1);
    stored(minimum);
    auto* maximum = own<NodeFloat>(linkFolder, "max", "Max Value", 0, 100, 100, "%", 0.5f, false, 1);
    stored(maximum);
    auto* link = own<NodeLink>(linkFolder, "lnk", "Param", "");
    stored(link);
    linkFolders.push_back(linkFolder);
    minimums.push_back(minimum);
    maximums.push_back(maximum);
    links.push_back(link);
  }
  if (preset != nullptr) {
    // A preset keeps the source, the number and the links, never the learn switch or the status.
    preset->addIgnoreNode(learn);
    preset->addIgnoreNode(status);
  }

  // Linking comes last because a delivered message needs the status, the learn switch and the
  // links in place.
  for (const char* name : sourceNames) Control::linkSource(name, this);
}

void* NodeControlMulti::getStorageData(int* len) {
  if (len != nullptr) *len = 0;
  return nullptr;
}

void NodeControlMulti::fromSource(const char* sourceName, uint8_t* bytes, int length) {
  if (sourceChoice == nullptr || length < 1) return;
  TreeGuard guard;
  int selected = sourceChoice->getIndex();
  if (selected < 0 || selected >= static_cast<int>(sourceNames.size())) return;
  const char* selectedName = sourceNames[static_cast<size_t>(selected)];
  if (sourceName != selectedName) return;  // by identity: the source passes its own registered text

  // Taken before the status is overwritten, as driveLinks needs both sides of the step to see a
  // rise through 50 %.
  float previous = status->getValue();
  float next;
  // The mask drops the top bit of the status byte: 0xB2 >> 4 is 11, and 11 & 7 is 3.
  bool controlChange = length == 3 && ((bytes[0] >> 4) & 7) == kKindControlChange;
  if (midiSourceIndex >= 0 && std::strcmp(selectedName, "midi") == 0 && controlChange) {
    if (!midi_channel_passes(channel, bytes[0])) return;
    int number = bytes[1] & 0x7F;
    // A learned message is used up here: it sets the number and leaves the status alone. The
    // channel filter above applies to learning too.
    if (learn->isValue(NodeOnOff::ON)) {
      address->setValue(static_cast<float>(number));  // the node's range starts at 32: 7 is stored as 32
      learn->setValue(NodeOnOff::OFF);
      return;
    }
    if (number != static_cast<int>(address->getValue())) return;
    // The factor is 100/127, so a value of 64 gives about 50.4 %.
    next = static_cast<float>(bytes[2] & 0x7F) * 0.78740156f;
  } else {
    // MIDI messages other than control changes also land here and are dropped, as "midi" does not
    // contain "ctrl".
    if (std::strstr(sourceName, "ctrl") == nullptr) return;
    // The factor is 100/255, so a reading of 128 gives about 50.2 %.
    next = static_cast<float>(bytes[0]) * 0.3921569f;
  }
  status->setValue(next);
  driveLinks(previous);
}

void NodeControlMulti::driveLinks(float previous) {
  float s = status->getValue() / 100.0f;
  bool crossedUp = previous < 50.0f && status->getValue() >= 50.0f;
  for (size_t i = 0; i < links.size(); i++) {
    Node* target = links[i]->getLinkedNode();
    if (target == nullptr) continue;
    float m = minimums[i]->getValue();
    float M = maximums[i]->getValue();
    // A minimum above the maximum reverses the direction: with min 100, max 0 and a status of 25
    // %, o is 75.
    float o = s * M + (1.0f - s) * m;
    auto* options = dynamic_cast<NodeEnum*>(target);
    if (options == nullptr) {
      target->fromSlider(o / 100.0f);  // nothing for kinds without a slider
    } else if (m != 0.0f || M != 0.0f) {
      long step = std::lround(o * 1.27f);
      // High positions pick the first options. With 4 options, o = 75 gives step 95 and (127 - 95)
      // * 4 / 128 = 1; o = 0 gives 508 / 128 = 3, the last. Dividing by 128 keeps the index below
      // the count.
      options->setByIndex(static_cast<int>((127 - step) * options->getItemCount() / 128));
    } else if (crossedUp) {
      options->toggle();
    }
  }
}
