#include "zuro/NodePreset.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "porting/port_log.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeBlock.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
constexpr const char* TAG = "NodePreset";
}

NodePreset::NodePreset(Node* parent, const char* id, const char* displayName, std::string value_, NodeList* list_)
    : NodeParList(parent, id, displayName, std::move(value_), list_) {}

bool NodePreset::canSave(Node* node) {
  return node != nullptr;
}

bool NodePreset::ignored(Node* node) const {
  for (Node* n : ignoreList) {
    if (n == node) return true;
  }
  return false;
}

void NodePreset::addIgnoreNode(Node* node) {
  TreeGuard guard;
  if (!ignored(node)) ignoreList.push_back(node);
}

void NodePreset::removeIgnoreNode(Node* node) {
  TreeGuard guard;
  for (size_t i = 0; i < ignoreList.size();) {
    if (ignoreList[i] == node) {
      ignoreList.erase(ignoreList.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
}

void NodePreset::setIgnoreNode(Node* node, bool ignore) {
  if (ignore) {
    addIgnoreNode(node);
  } else {
    removeIgnoreNode(node);
  }
}

std::vector<Node*> NodePreset::savedNodes() {
  std::vector<Node*> saved;
  Node* top = getParent();
  if (top == nullptr) return saved;
  std::deque<Node*> queue{top};
  bool passed = false;
  while (!queue.empty()) {
    Node* n = queue.front();
    queue.pop_front();
    if (passed && n->isParameter()) saved.push_back(n);
    if (n == this) passed = true;
    for (Node* child : n->getChildren()) {
      if (!ignored(child) && canSave(child)) queue.push_back(child);
    }
  }
  return saved;
}

std::string NodePreset::presetToString() {
  TreeGuard guard;
  std::string text;
  bool first = true;
  for (Node* n : savedNodes()) {
    if (!first) text += "\r\n";
    text += n->getJSON(DESC_VALUE);
    first = false;
  }
  return text;
}

bool NodePreset::isEdited() {
  TreeGuard guard;
  int64_t since = getTime();
  for (Node* n : savedNodes()) {
    if (n->older(since, false, nullptr)) return true;
  }
  return false;
}

bool NodePreset::elementOf(const std::string& text, const std::string& name, std::vector<uint8_t>* element) {
  size_t size = static_cast<size_t>(list->getElementSize());
  if (size == 0 || text.size() > size - 1) {
    // A preset cut short would lose the parameters of its last lines at every recall: it is stored whole or not at
    // all, and the preset already stored under the name stays as it was.
    qv_printf("ERROR (%s): Preset %s is %d bytes long, more than the %d a preset holds: not saved\n", TAG, name.c_str(),
              static_cast<int>(text.size()), size == 0 ? 0 : static_cast<int>(size - 1));
    report_write_refusal(kTooLong);
    return false;
  }
  element->assign(size, 0);
  std::memcpy(element->data(), text.data(), text.size());
  return true;
}

void NodePreset::saveAs(int position, std::string name) {
  saveAt(position, std::move(name), nullptr);
}

bool NodePreset::recalledSince(uint64_t sound, const std::string& name, bool recall) const {
  if (recalls == sound) return false;
  const std::string now = value.empty() ? "no preset is selected" : value + " is selected";
  if (recall) {
    // The recall meanwhile (a foot controller, MIDI, a client) chose what plays after the person was asked: this
    // one would replace that choice without a word.
    qv_printf(
        "ERROR (%s): Preset %s not recalled: a preset was recalled after this recall was asked for (%s now), which "
        "dropped the edits the question was about; nothing is changed\n",
        TAG, NodeList::shownName(name).c_str(), now.c_str());
  } else {
    // The recall dropped the edits the person was asked about: storing the sound playing now would put another
    // preset's sound (or the record's own, unedited) under this name without a word.
    qv_printf(
        "ERROR (%s): Preset %s not saved: a preset was recalled after the save was asked for (%s now), which "
        "dropped the edits it was asked to store; nothing is stored: edit the sound again and save it\n",
        TAG, NodeList::shownName(name).c_str(), now.c_str());
  }
  report_write_refusal(kRecalledMeanwhile);
  return true;
}

void NodePreset::saveAt(int position, std::string name, const uint64_t* sound) {
  if (list == nullptr) return;
  std::vector<uint8_t> element;
  {
    TreeGuard guard;
    if (position < 0 || position >= list->getElementCount()) return;
    if (name.empty()) {
      name = list->nameAt(position);
      if (name.empty()) name = "new preset";
    }
    if (!NodeList::validName(name)) return;
    if (sound != nullptr && recalledSince(*sound, name)) return;
    if (list->unreadAt(position)) {
      qv_printf(
          "ERROR (%s): Preset %s not saved: the record at position %d could not be read yet, and the save "
          "would write over it\n",
          TAG, name.c_str(), position);
      report_write_refusal(kNotRead);
      return;
    }
    if (list->mayBeUnreadName(name)) {
      // A record that could not be read may hold the name: a second preset of it would never be recalled.
      qv_printf(
          "ERROR (%s): Preset %s not saved: no preset read is named so, and %d records could not be read yet: one "
          "of them may be it\n",
          TAG, name.c_str(), list->unreadCount());
      report_write_refusal(kNotRead);
      return;
    }
    if (!elementOf(presetToString(), name, &element)) return;
    valueWritten();
    value = NodeList::shownName(name);
  }
  list->setElementAt(position, name, element.data());
  if (!list->writtenAt(position)) report_write_refusal(kNotStored);
  notifyUpdate();
}

void NodePreset::saveOver(const HeldSave& held, std::string name) {
  if (list == nullptr) return;
  if (name.empty()) name = held.record.name;
  // No record bore the name when it was held: the save makes one, but never over a record a client made meanwhile.
  if (held.record.slot < 0) {
    save(name, true, &held.recalls);
    return;
  }
  if (name.empty()) return;
  const std::string shown = NodeList::shownName(name);
  // The list checks that the record is still the one chosen, and then this check renders the sound, unless a recall
  // came since the save was held, and the list writes it, all under one lock: a recall in between would put its
  // sound, or the record's own, under the name.
  std::vector<uint8_t> element(static_cast<size_t>(list->getElementSize()));
  NodeList::HeldRecord record = held.record;
  record.stands = [&] {
    std::vector<uint8_t> rendered;
    if (recalledSince(held.recalls, name) || !elementOf(presetToString(), name, &rendered)) return false;
    std::copy(rendered.begin(), rendered.end(), element.begin());
    return true;
  };
  if (!list->setElementHeld(record, name, element.data())) return;
  {
    TreeGuard guard;
    // A recall while the record's file was written plays its own sound now: the selection stays as it left it.
    if (recalls == held.recalls) {
      valueWritten();
      value = shown;
    }
  }
  if (!list->writtenAt(list->indexOf(shown))) report_write_refusal(kNotStored);
  notifyUpdate();
}

NodePreset::HeldSave NodePreset::holdSave(NodeList::HeldRecord record) const {
  TreeGuard guard;
  return {std::move(record), recalls};
}

NodePreset::HeldSave NodePreset::holdSelected() const {
  TreeGuard guard;
  return {list != nullptr ? list->holdNamed(value) : NodeList::HeldRecord{}, recalls};
}

bool NodePreset::recallHeld(const NodeList::HeldRecord& held) {
  if (list == nullptr || held.slot < 0) return false;
  TreeGuard guard;
  const int position = list->positionOfHeldFor(held, "Recall");
  return position >= 0 && recall(list->nameAt(position));
}

bool NodePreset::recallHeldOver(const HeldSave& dropped, const NodeList::HeldRecord& held) {
  if (list == nullptr || held.slot < 0) return false;
  TreeGuard guard;
  return !recalledSince(dropped.recalls, held.name, true) && recallHeld(held);
}

bool NodePreset::recalledSinceHeld(const HeldSave& held, const std::string& name) const {
  TreeGuard guard;
  return recalledSince(held.recalls, name);
}

uint64_t NodePreset::recallCount() const {
  TreeGuard guard;
  return recalls;
}

void NodePreset::countRecall() {
  recalls++;
  recalledBy = change_source();
  recalledByLink = change_source_id();
}

std::string NodePreset::recaller() const {
  if (recalledByLink != 0) return "another client (" + recalledBy + ")";
  return recalledBy.empty() ? "the unit (its display or a footswitch)" : recalledBy;
}

bool NodePreset::recalledSinceChange(uint64_t sound, const std::string& name) const {
  TreeGuard guard;
  // A name the list refuses is the save's own refusal (kNameRefused), logged without the name: it may hold control
  // characters or bytes that are not UTF-8.
  // The latest recall the client's own (a preset it stepped to with an action that ran later): the sound playing
  // is one it chose, whatever came between.
  const bool ownRecall = recalledByLink != 0 && recalledByLink == change_source_id();
  if (recalls == sound || ownRecall || (!name.empty() && NodeList::nameFault(name) != nullptr)) return false;
  const std::string shown = NodeList::shownName(name.empty() ? value : name);
  const std::string now = value.empty() ? "no preset is selected" : value + " is selected";
  const std::string client = change_source().empty() ? "a client" : change_source();
  // The recall dropped the client's change: storing the sound playing now would put another source's choice under
  // this name, the client believing its own stored.
  qv_printf(
      "ERROR (%s): Preset %s%snot saved for %s: %s recalled a preset after that client's last change of the sound "
      "(%s now), which dropped it; nothing is stored: edit the sound again and save it\n",
      TAG, shown.c_str(), shown.empty() ? "" : " ", client.c_str(), recaller().c_str(), now.c_str());
  report_write_refusal(kRecalledMeanwhile);
  return true;
}

bool NodePreset::stores(Node* node) {
  if (node == nullptr || node == this) return false;
  const std::vector<Node*> saved = savedNodes();
  return std::find(saved.begin(), saved.end(), node) != saved.end();
}

NodePreset* NodePreset::storing(Node* node) {
  if (node == nullptr) return nullptr;
  TreeGuard guard;
  for (Node* up = node->getParent(); up != nullptr; up = up->getParent()) {
    for (Node* child : up->getChildren()) {
      auto* preset = dynamic_cast<NodePreset*>(child);
      if (preset != nullptr && preset->stores(node)) return preset;
    }
  }
  return nullptr;
}

void NodePreset::setPresetAt(int position, std::string name, const char* text) {
  if (list == nullptr || text == nullptr) return;
  std::vector<uint8_t> element;
  if (elementOf(text, name, &element)) list->setElementAt(position, name, element.data());
}

bool NodePreset::save(std::string name, bool asNew, const uint64_t* sound) {
  int position;
  {
    TreeGuard guard;
    if (name.empty()) name = value;
    if (name.empty()) {
      qv_printf("ERROR (%s): Preset not saved: no name was given, and no preset is selected whose name it would take\n",
                TAG);
      report_write_refusal(kNameRefused);
      return false;
    }
    if (const char* fault = NodeList::nameFault(name)) {
      // Logged by its length only: the name may hold control characters or bytes that are not UTF-8.
      qv_printf("ERROR (%s): Preset not saved: a name of %d bytes is refused: %s\n", TAG, static_cast<int>(name.size()),
                fault);
      report_write_refusal(kNameRefused);
      return false;
    }
    position = list->indexOf(name);
    if (asNew && position >= 0) {
      qv_printf(
          "ERROR (%s): Preset %s not saved: no preset bore the name when the save was chosen, and one was saved "
          "meanwhile; nothing is changed\n",
          TAG, name.c_str());
      report_write_refusal(NodeList::kRecordChanged);
      return false;
    }
    if (position < 0) position = list->firstEmpty();
    if (int unread = list->unreadCount(); position < 0 && unread > 0) {
      // A position that shows empty because its record could not be read may hold a preset: it is not taken.
      qv_printf("ERROR (%s): Preset %s not saved: no empty position, and %d records could not be read yet\n", TAG,
                name.c_str(), unread);
      report_write_refusal(kNotRead);
      return false;
    }
    if (position < 0) {
      // Storing over another preset would lose it: the save stores nothing, and its writer learns why.
      qv_printf("ERROR (%s): Preset %s not saved: the preset list is full (%d presets)\n", TAG, name.c_str(),
                list->getElementCount());
      report_write_refusal(kListFull);
    }
    if (position < 0) return false;
  }
  saveAt(position, name, sound);
  return false;
}

bool NodePreset::recall(const std::string& name) {
  TreeGuard guard;
  if (recalling) return false;
  int position = list->indexOf(name);
  if (position < 0 && list->mayBeUnreadName(name)) {
    // The preset may be in a record that could not be read: emptying the selection would lose it without a word.
    qv_printf("ERROR (%s): Preset %s not recalled: no record of that name could be read yet; the selection stays %s\n",
              TAG, name.c_str(), value.empty() ? "empty" : value.c_str());
    report_write_refusal(kNotRead);
    return false;
  }
  if (position < 0) {
    // An empty name is the person's own (no preset); any other is answered with no selection.
    if (name.empty()) valueWritten();
    value = "";
    countRecall();
    notifyUpdate();
    return false;
  }
  recalling = true;
  countRecall();
  valueWritten();
  value = name;
  notifyUpdate();
  const char* data = reinterpret_cast<const char*>(list->dataAt(position));
  std::string text(data, strnlen(data, static_cast<size_t>(list->getElementSize())));

  Node* top = getParent();
  std::map<std::string, Node*> map = top->getChildrenMap();
  for (Node* n : ignoreList) {
    map.erase(n->getPath());
    for (const auto& entry : n->getChildrenMap()) map.erase(entry.first);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      std::string line = text.substr(start, end - start);
      auto [path, valueText] = Node::parsePathValue(line);
      auto found = map.find(path);
      if (found != map.end()) {
        // A model's or a response's name (a list selection): kept while its record may be one not read yet.
        auto* selector = dynamic_cast<NodeParList*>(found->second);
        if (selector != nullptr && dynamic_cast<NodePreset*>(selector) == nullptr &&
            found->second->getName()[0] != '_') {
          selector->fromPreset(valueText);
        } else {
          found->second->parseJSON(line);
        }
        map.erase(found);
      }
    }
    start = end + 1;
  }
  for (const auto& entry : map) entry.second->reset();
  recalling = false;
  notifyUpdate();
  return true;
}

bool NodePreset::setValue(std::string text) {
  if (list == nullptr) return false;
  if (size_t marker = text.find(kSaveMarker); marker != std::string::npos) return save(text.substr(0, marker));
  return recall(NodeList::shownName(text));
}

bool NodePreset::fromString(std::string text) {
  const std::string_view member = kSaveMember;
  const bool saving =
      text.size() > member.size() && text.compare(text.size() - member.size(), member.size(), member) == 0;
  if (saving) text.resize(text.size() - member.size());
  std::string name;
  if (!json_unquote(text, &name)) {
    refuseValue("the value is no text in double quotes");
    return false;
  }
  if (list == nullptr) return true;
  if (saving) {
    save(std::move(name));
  } else {
    recall(NodeList::shownName(name));
  }
  return true;
}

void NodePreset::onLoad() {
  TreeGuard guard;
  // The stored selection's recall is the unit's own: a client's save after it names it so (recalledSinceChange).
  ChangeSourceScope startUp("the start-up");
  if (list != nullptr && !value.empty() && list->indexOf(value) < 0 && list->unreadCount() > 0) {
    // The record of the stored name may be one that could not be read: recalling now would find none and empty the
    // selection, which the storage task would then write over the stored one.
    if (!std::exchange(recallDeferred, true)) {
      qv_printf(
          "ERROR (%s): Preset %s not recalled: no record of that name could be read yet; the selection is kept and "
          "recalled once it can be\n",
          TAG, value.c_str());
    }
    takeAgainLater();
    return;
  }
  if (list != nullptr && !value.empty() && list->indexOf(value) < 0 && list->unwrittenCount() > 0) {
    // No record read bears the name, but a change of the list is not in its files yet (a delete or a rename whose
    // write failed): their records may still bear it, and emptying the selection would write over the stored one.
    // It keeps the name, without a sound, as after a rename of the current preset.
    recallDeferred = false;
    qv_printf(
        "W (%s): Preset %s not recalled: no record bears that name, and a change of the list is not written yet; "
        "the selection keeps the name\n",
        TAG, value.c_str());
    return;
  }
  bool deferred = std::exchange(recallDeferred, false);
  std::string name = value;
  if (!deferred && list != nullptr && !name.empty() && list->indexOf(name) < 0) {
    // Its preset was deleted or renamed before the stop (a save's selection never reaches its file before the
    // preset's record does).
    qv_printf("W (%s): Preset %s not recalled: no stored preset bears the name the selection holds; it is emptied\n",
              TAG, name.c_str());
  }
  bool recalled = setValue(name);
  if (deferred) {
    qv_printf("I (%s): Preset %s %s, after the failure above\n", TAG, name.c_str(),
              recalled ? "recalled" : "not found among the records read");
  }
}

const Storable* NodePreset::writtenAfter() const {
  if (list == nullptr || value.empty()) return nullptr;
  return list->unwrittenAt(list->indexOf(value));
}

void NodePreset::followRename(const std::string& from, const std::string& to) {
  TreeGuard guard;
  if (value != from || from.empty() || list == nullptr || list->indexOf(to) < 0) return;
  value = to;
  // The value time is what isEdited() measures the edits against, so only the style time is stamped: the
  // protocol's readers still see the new name, and the stored selection follows it (storage compares contents).
  notifyStyleUpdate();
}

bool NodePreset::setByIndex(int position) {
  std::string name = getValueAt(position);
  if (name.empty()) return false;
  setValue(name);
  return true;
}

NodePresetRouter::NodePresetRouter(Node* parent, const char* id, const char* displayName, std::string value_,
                                   NodeList* list_)
    : NodePreset(parent, id, displayName, std::move(value_), list_) {}

void NodePresetRouter::setRouter(ChainMembership* chain) {
  TreeGuard guard;
  router = chain;
}

bool NodePresetRouter::canSave(Node* node) {
  if (node == nullptr) return false;
  NodeItem* item = dynamic_cast<NodeItem*>(node);
  if (std::strcmp(node->getType(), "item") != 0 || item == nullptr || !item->isType("block")) return true;
  TreeGuard guard;
  if (router == nullptr) return true;
  return router->isBlockInChain(dynamic_cast<NodeBlock*>(node));
}
