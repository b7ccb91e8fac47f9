// Shared set-up of the edition tests: one data folder and one edition per process (building an edition starts
// the neural players' threads and registers every stored node, so a test program builds it once and each test
// leaves it as it found it). ctest runs every test in a process of its own; a person debugging runs the whole
// program, in any order (--gtest_shuffle): each test's fixture takes the unit's values and lists as the test finds
// them and puts them back when it ends (UnitKeeper), and a test that changes anything else puts that back itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/UpdateHooks.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/Control.h"
#include "zuro/Node.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/System.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace edtest {

// The MIDI input the board registers: the tests hand it messages.
inline Source*& midi_source() {
  static Source* source = nullptr;
  return source;
}

// The log of the edition's construction.
inline std::string& construction_log() {
  static std::string text;
  return text;
}

// The process's edition, built on first use in a fresh data folder on a fresh system tree.
template <class Edition>
Edition* edition() {
  static Edition* made = [] {
    static qvtest::TempDataDir data;
    setenv("APP_CALLED", "1", 1);
    Storage::resetForTest();
    AudioProcessor::resetForTest();
    Control::resetForTest();
    // No action thread: the tests run queued actions themselves, on their own thread.
    NodeAction::actionInitialized = true;
    LogCapture log;
    install_launcher_hook();
    System::initialize();
    Edition* e = new Edition(System::appNode(), System::rootNode());
    construction_log() = log.text();
    // The board's MIDI source; it is never opened here, the tests hand it messages directly.
    midi_source() = Control::getSource("midi");
    return e;
  }();
  return made;
}

inline Node* node(const std::string& path) {
  return System::rootNode()->pathToNode(path);
}
template <class T>
T* node_as(const std::string& path) {
  return dynamic_cast<T*>(node(path));
}

inline std::vector<std::string> child_ids(Node* folder) {
  std::vector<std::string> ids;
  for (Node* n : folder->getChildren()) ids.push_back(n->getName());
  return ids;
}

// Runs every queued action, as the action task would.
inline void run_actions() {
  while (NodeAction::runNext()) {
  }
}

inline void send_cc(int number, int value, int channel = 0) {
  uint8_t bytes[3] = {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(number), static_cast<uint8_t>(value)};
  midi_source()->send(bytes, 3);
}

// The block names of the grid's cells in row 0 ("" for an empty cell).
inline std::vector<std::string> grid_blocks(AudioRouter* router) {
  std::vector<std::string> names;
  for (int c = 0; c < router->getColumns(); c++) {
    NodeItem* b = router->getBlockAt(0, c);
    names.push_back(b != nullptr ? b->getName() : "");
  }
  return names;
}

// The names of the blocks of the engine's ring, front to back.
inline std::vector<std::string> ring_names() {
  std::vector<std::string> names;
  for (uint32_t i = AudioProcessor::blocks_start; i != AudioProcessor::blocks_end;
       i = (i + 1) % AudioProcessor::kRingSlots) {
    names.push_back(AudioProcessor::blocks[i]->getName());
  }
  return names;
}

// Every node of a subtree, breadth first, the top included.
inline std::vector<Node*> subtree(Node* top) {
  std::vector<Node*> out;
  std::deque<Node*> queue{top};
  while (!queue.empty()) {
    Node* n = queue.front();
    queue.pop_front();
    out.push_back(n);
    for (Node* c : n->getChildren()) queue.push_back(c);
  }
  return out;
}

// Storage keys of every registered item, every list's index table and every list slot, with what holds each;
// a key held twice is reported.
inline void expect_distinct_storage_keys() {
  std::vector<std::pair<std::string, std::string>> keys;  // key, holder
  for (Storable* s : Storage::itemsSnapshot()) {
    auto* n = dynamic_cast<Node*>(s);
    ASSERT_NE(n, nullptr);
    keys.emplace_back(storage_key(n->getPath()), n->getPath());
    EXPECT_EQ(std::string(s->getStorageId()), storage_key(n->getPath())) << n->getPath();
  }
  int lists = 0;
  for (Node* n : subtree(System::rootNode())) {
    auto* list = dynamic_cast<NodeList*>(n);
    if (list == nullptr) continue;
    lists++;
    keys.emplace_back(storage_key(list->getPath()), list->getPath());
    for (int i = 0; i < list->getElementCount(); i++) {
      std::string slot = list->getPath() + ":" + std::to_string(i);
      keys.emplace_back(storage_key(slot), slot);
    }
  }
  EXPECT_EQ(lists, 4);  // presets, nam_amp, nam_drive, ir_list
  std::map<std::string, std::string> seen;
  for (auto& [key, holder] : keys) {
    auto [it, fresh] = seen.emplace(key, holder);
    EXPECT_TRUE(fresh) << "key " << key << " of " << holder << " is also the key of " << it->second;
  }
  EXPECT_EQ(construction_log().find("is already used by"), std::string::npos) << construction_log();
}

// Sets every preset-saved node under the preset's folder to the value with the longest text that it accepts
// (folders and links: the longest text their kind takes from a preset); list selections get a 63-character name added
// to their list.
inline void widen_values(NodePreset* preset) {
  const std::string longName(kListNameMax, 'W');
  for (Node* n : subtree(preset->getParent())) {
    if (n == preset || !n->isParameter()) continue;
    if (auto* f = dynamic_cast<NodeFloat*>(n)) {
      f->setValue(f->getMin());
      size_t lo = f->toString().size();
      f->setValue(f->getMax());
      if (f->toString().size() < lo) f->setValue(f->getMin());
    } else if (auto* e = dynamic_cast<NodeEnum*>(n)) {
      int best = 0;
      for (int i = 1; i < e->getItemCount(); i++) {
        if (std::string(e->getItemAt(i)).size() > std::string(e->getItemAt(best)).size()) best = i;
      }
      if (e->getItemCount() > 0) e->setByIndex(best);
    } else if (auto* p = dynamic_cast<NodeParList*>(n)) {
      NodeList* list = p->getReferenceList();
      if (list == nullptr || list->getElementCount() == 0) continue;
      if (list->indexOf(longName) < 0) list->setElementAt(list->getElementCount() - 1, longName, nullptr);
      p->setValue(longName);
    } else if (auto* l = dynamic_cast<NodeLink*>(n)) {
      l->setValue(std::string(NodeItem::kLinkTextMax, 'L'));  // longer than the path of any linkable node
    } else if (auto* t = dynamic_cast<NodeItem*>(n); t != nullptr && t->isType("string")) {
      t->setValue(std::string(kStoredTextMax, 'T'));
    } else if (t != nullptr && NodeItem::textMaxOf(t->getItemType()) == NodeItem::kFolderTextMax) {
      t->setValue(std::string(NodeItem::kFolderTextMax, 'F'));
    }
  }
}

// What a test finds of the unit and must leave as it was: the value of every parameter (status nodes, whose id
// starts with "_", left out: the engine writes them) and the name and data of every list slot.
struct UnitState {
  std::map<std::string, std::string> values;  // path: the value member of its JSON ("value":...)
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> lists;  // path: each slot's name, data
  std::string preset;                                                             // path of the preset selector
};

inline UnitState unit_state() {
  UnitState state;
  std::deque<Node*> queue{System::rootNode()};
  while (!queue.empty()) {
    Node* n = queue.front();
    queue.pop_front();
    if (n->getName()[0] == '_') continue;
    for (Node* c : n->getChildren()) queue.push_back(c);
    if (auto* list = dynamic_cast<NodeList*>(n)) {
      auto& slots = state.lists[list->getPath()];
      for (int i = 0; i < list->getElementCount(); i++) {
        const uint8_t* data = list->emptyAt(i) ? nullptr : list->dataAt(i);
        slots.emplace_back(
            list->nameAt(i),
            data != nullptr ? std::string(reinterpret_cast<const char*>(data), list->getElementSize()) : std::string());
      }
    } else if (n->isParameter()) {
      state.values[n->getPath()] = n->getValueJSON();
      if (dynamic_cast<NodePreset*>(n) != nullptr) state.preset = n->getPath();
    }
  }
  return state;
}

// What differs, one line per value or list slot.
inline std::vector<std::string> unit_differences(const UnitState& was, const UnitState& now) {
  std::vector<std::string> out;
  for (const auto& [path, value] : was.values) {
    auto it = now.values.find(path);
    if (it == now.values.end()) {
      out.push_back(path + " is gone");
    } else if (it->second != value) {
      out.push_back(path + " was " + value.substr(0, 80) + ", is " + it->second.substr(0, 80));
    }
  }
  for (const auto& [path, slots] : was.lists) {
    const auto& nowSlots = now.lists.at(path);
    for (size_t i = 0; i < slots.size(); i++) {
      if (slots[i] != nowSlots[i]) {
        out.push_back(path + ":" + std::to_string(i) + " was \"" + slots[i].first + "\", is \"" + nowSlots[i].first +
                      (slots[i].first == nowSlots[i].first ? "\" with other data" : "\""));
      }
    }
  }
  return out;
}

// Puts the unit back as it was: the list slots, the preset selection (a recall of the preset it names), then every
// value that still differs, as the protocol would write it.
inline void restore_unit(const UnitState& was) {
  auto slot = [](NodeList* list, int i) {
    const uint8_t* data = list->emptyAt(i) ? nullptr : list->dataAt(i);
    return std::make_pair(
        list->nameAt(i),
        data != nullptr ? std::string(reinterpret_cast<const char*>(data), list->getElementSize()) : std::string());
  };
  for (const auto& [path, slots] : was.lists) {
    auto* list = dynamic_cast<NodeList*>(node(path));
    for (int i = 0; i < static_cast<int>(slots.size()); i++) {
      if (slot(list, i) != slots[i]) list->deleteAt(i);
    }
    for (int i = 0; i < static_cast<int>(slots.size()); i++) {
      if (!slots[i].first.empty() && list->emptyAt(i)) list->setElementAt(i, slots[i].first, slots[i].second.data());
    }
  }
  // The value member as it was read, written back as the protocol would.
  auto write = [](const std::string& path, const std::string& member) {
    System::rootNode()->parseJSON(path + ":{" + member + "}");
  };
  if (!was.preset.empty()) write(was.preset, was.values.at(was.preset));
  for (const auto& [path, value] : was.values) {
    Node* n = node(path);
    if (n == nullptr || n->getValueJSON() == value) continue;
    write(path, value);
    if (n->getValueJSON() == value) continue;
    // A list selection naming nothing, or an element since deleted, is no name the protocol accepts: it goes back
    // as the storage service loads a stored selection, into the text the item stores.
    auto* selection = dynamic_cast<NodeParList*>(n);
    std::string text;
    if (selection == nullptr || !json_unquote(value.substr(value.find(':') + 1), &text)) continue;
    {
      TreeGuard guard;
      int len = 0;
      void* stored = selection->getStorageData(&len);
      if (len < 0) *static_cast<std::string*>(stored) = text;
    }
    selection->notifyUpdate();
  }
}

// Takes the unit's state when a test starts and puts it back when the test ends; a state it cannot put back is a
// failure of that test, with what differs.
class UnitKeeper {
 public:
  void take() { before = unit_state(); }
  void putBack() {
    restore_unit(before);
    std::string text;
    for (const auto& line : unit_differences(before, unit_state())) text += "\n  " + line;
    EXPECT_TRUE(text.empty()) << "the unit could not be put back as the test found it:" << text;
  }

 private:
  UnitState before;
};

// Base of the edition tests: the process's edition, put back after each test as the test found it.
template <class Edition>
class EditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = edition<Edition>();
    keeper.take();
  }
  void TearDown() override { keeper.putBack(); }
  Edition* unit = nullptr;
  UnitKeeper keeper;
};

}  // namespace edtest
