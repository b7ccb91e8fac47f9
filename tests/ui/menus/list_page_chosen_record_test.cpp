// What the person answers on the list page acts on the record the menu, the question or the keyboard was opened
// on, wherever it stands by then: a client that swaps the list, gives the record up or saves over it while the
// person answers never has another record deleted, renamed or written in its place. A record moved is followed; one
// gone or changed is left as it is, and the page says so. Judged by the stored records afterwards and by what the
// display shows.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "porting/port_nvs.h"
#include "tests/platform/lvgl/LvTestSupport.h"
#include "tests/support/ListRecords.h"
#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "ui/menus/ListRefusal.h"
#include "zuro/DisplayPort.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/SystemLoops.h"
#include "zuro/TreeLock.h"

namespace {

using menutest::BasePage;

// The key whose reads fail (a bad block).
std::string g_unreadable;
int read_fault(const char* key) {
  return g_unreadable == key ? EIO : 0;
}

// Each list holds Alpha at position 0 and Beta at position 1, Beta selected; a row's unit may also hold a third
// preset at position 2 whose file fails every read.
struct Unit {
  pagetest::Nodes nodes;
  NodeItem* root = nodes.make<NodeItem>(nullptr, "root", "", "", "system");
  NodeList* presets = nodes.make<NodeList>(root, "presets", "Presets", "pst_pst", 1024, 6);
  NodeList* models = nodes.make<NodeList>(root, "nam_amp", "Models", "nam", 256, 4);
  NodeList* responses = nodes.make<NodeList>(root, "ir_list", "Impulses", "wav_48000", 256, 4);
  NodeItem* app = nodes.make<NodeItem>(root, "app", "Application", "", "system");
  NodePreset* preset = nodes.make<NodePreset>(app, "preset", "Preset", "", presets);
  NodeFloat* gain = nodes.make<NodeFloat>(app, "gain", "Gain", 0.0f, 10.0f, 1.0f, "", 1.0f, false, 1);
  NodeParList* model = nodes.make<NodeParList>(root, "model", "Model", "", models);
  NodeParList* response = nodes.make<NodeParList>(root, "cab", "Cabinet", "", responses);
};

std::vector<uint8_t> bytes(char fill, int size) {
  return std::vector<uint8_t>(static_cast<size_t>(size), static_cast<uint8_t>(fill));
}

// The client's change, made once a dialog of the gesture waits for the person, and the answers queued after it.
std::function<void()> g_client;
std::vector<int> g_answers;
void client_then_answers(int idlePasses) {
  if (g_client) {
    const std::function<void()> client = std::move(g_client);
    g_client = nullptr;
    client();
    for (int code : g_answers) EventDispatcher::addEvent(code);
    return;
  }
  qvtest::fail_unanswered_modal(idlePasses);
}

enum class Which { kPresets, kModels, kResponses };
const char* whichName(Which w) {
  return w == Which::kPresets ? "presets" : w == Which::kModels ? "models" : "responses";
}

class ChosenRecord : public pagetest::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    port::nvs_set_read_fault(read_fault);
    // Nothing cleans the screen while a dialog waits: the frame rendered at the end shows what it drew.
    DisplayPort::setBackend(nullptr);
  }
  void TearDown() override {
    port::nvs_set_read_fault(nullptr);
    g_unreadable.clear();
    unit.reset();
    Storage::resetForTest();
    PageTest::TearDown();
  }

  // A fresh unit over fresh files: Alpha and Beta in every list (the presets Alpha with the gain at 1, Beta at 4),
  // with `unread` the preset Keep2 at position 2 too, its file failing every read after the restart.
  void build(bool unread) {
    unit.reset();
    g_unreadable.clear();
    Storage::resetForTest();
    // The files of the row before (none before the first: the folder is made with the first write).
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data.file("home/storage"), error)) {
      std::filesystem::remove_all(entry.path(), error);
    }
    {
      Unit stored;
      stored.gain->setValue(1.0f);
      stored.preset->saveAs(0, "Alpha");
      stored.gain->setValue(4.0f);
      stored.preset->saveAs(1, "Beta");
      if (unread) stored.preset->saveAs(2, "Keep2");
      for (NodeList* list : {stored.models, stored.responses}) {
        list->setElementAt(0, "Alpha", bytes('a', list->getElementSize()).data());
        list->setElementAt(1, "Beta", bytes('b', list->getElementSize()).data());
      }
    }
    Storage::resetForTest();  // a restart
    if (unread) g_unreadable = storage_key("root\\presets:2");
    unit = std::make_unique<Unit>();
    unit->preset->setValue("Beta");
    unit->model->setValue("Beta");
    unit->response->setValue("Beta");
  }

  // The record text stored in each slot of the list.
  static std::map<int, std::string> records(NodeList* list) { return qvtest::list_records(list); }

  std::unique_ptr<Unit> unit;
};

// A long press on the row, the chooser's option, and so on: the codes before the client's change (they open the
// dialog that then waits) and the answers after it.
struct Gesture {
  std::vector<int> before;
  std::vector<int> after;
};

Gesture deleteOption() {
  return {{EVENT_ENC1_LONG}, {EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE}};
}
Gesture overwriteOption() {
  return {{EVENT_ENC1_LONG}, {EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE}};
}
// "Rename": the client's change while the keyboard waits; then "x" appended to the name shown and accepted.
Gesture renameAppendingX() {
  Gesture g{{EVENT_ENC1_LONG, EVENT_ENC1_RELEASE}, {}};
  for (int k = 0; k < 27; k++) g.after.push_back(EVENT_ENC1_NEXT);  // "x" in the letter layout
  g.after.push_back(EVENT_ENC1_RELEASE);
  for (int k = 27; k < DrawerKeyboard::kLetterOk + DrawerKeyboard::kLetterKeys; k++) g.after.push_back(EVENT_ENC1_NEXT);
  g.after.push_back(EVENT_ENC1_RELEASE);
  return g;
}
// A click on an empty row names a new preset there: the client's change while the keyboard waits; then "x" typed
// and accepted.
Gesture nameEmptyX() {
  Gesture g = renameAppendingX();
  g.before = {EVENT_ENC1_RELEASE};
  return g;
}
// The unread row's "Delete": the client's change while "Delete unread slot?" waits; then its Ok.
Gesture discardUnread() {
  return {{EVENT_ENC1_LONG, EVENT_ENC1_RELEASE}, {EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE}};
}

}  // namespace

TEST_F(ChosenRecord, TheAnswerActsOnTheRecordChosenWhereverAClientPutIt) {
  using Client = std::function<void(Unit&, NodeList*)>;
  // A client's dswap of the first two positions; its dwrite delete of position 0; its save over Alpha (a preset
  // saved under its name with the gain at 9, a model or response written anew under it).
  const Client swap01 = [](Unit&, NodeList* list) { ASSERT_TRUE(list->swap(0, 1)); };
  const Client giveUp0 = [](Unit&, NodeList* list) { list->deleteAt(0); };
  const Client saveOverAlpha = [](Unit& u, NodeList* list) {
    if (list == u.presets) {
      u.gain->setValue(9.0f);
      u.preset->setValue(std::string("Alpha") + NodePreset::kSaveMarker);
    } else {
      list->setElementAt(0, "Alpha", bytes('z', list->getElementSize()).data());
    }
    ASSERT_EQ(list->nameAt(0), "Alpha");
  };
  const struct Case {
    const char* what;
    Which which;
    bool unread;  // the unit holds the unread preset at position 2
    int row;
    Gesture gesture;
    bool edited;  // the gain is set to 7 before the gesture (an Overwrite has something else to store)
    Client client;
    const char* title;  // the message the page shows, or null for none
    const char* text;
    std::vector<std::string> names;  // the list afterwards
    std::string written;             // the record the page wrote, "" when none; every other keeps its record
    std::string selected;
  } cases[] = {
      // The chooser's Delete.
      {"Delete, a swap meanwhile: Alpha followed, Beta kept",
       Which::kPresets,
       false,
       0,
       deleteOption(),
       false,
       swap01,
       nullptr,
       nullptr,
       {"Beta", "", "", "", "", ""},
       "",
       "Beta"},
      {"Delete, Alpha given up meanwhile",
       Which::kPresets,
       false,
       0,
       deleteOption(),
       false,
       giveUp0,
       menu::kNotDeleted,
       menu::kRefusedGone,
       {"", "Beta", "", "", "", ""},
       "",
       "Beta"},
      {"Delete, a save over Alpha meanwhile",
       Which::kPresets,
       false,
       0,
       deleteOption(),
       false,
       saveOverAlpha,
       menu::kNotDeleted,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "", "", "", ""},
       "",
       "Alpha"},
      {"Delete, Alpha given up and a new preset saved in its place meanwhile",
       Which::kPresets,
       false,
       0,
       deleteOption(),
       false,
       [](Unit& u, NodeList* list) {
         list->deleteAt(0);
         u.preset->setValue(std::string("New") + NodePreset::kSaveMarker);
         ASSERT_EQ(list->nameAt(0), "New");
       },
       menu::kNotDeleted,
       menu::kRefusedGone,
       {"New", "Beta", "", "", "", ""},
       "",
       "New"},
      // The chooser's Rename: the client's change while the keyboard waits.
      {"Rename, a swap meanwhile",
       Which::kPresets,
       false,
       0,
       renameAppendingX(),
       false,
       swap01,
       nullptr,
       nullptr,
       {"Beta", "Alphax", "", "", "", ""},
       "",
       "Alphax"},
      {"Rename, Alpha given up meanwhile",
       Which::kPresets,
       false,
       0,
       renameAppendingX(),
       false,
       giveUp0,
       menu::kNotRenamed,
       menu::kRefusedGone,
       {"", "Beta", "", "", "", ""},
       "",
       "Beta"},
      {"Rename, a save over Alpha meanwhile",
       Which::kPresets,
       false,
       0,
       renameAppendingX(),
       false,
       saveOverAlpha,
       menu::kNotRenamed,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "", "", "", ""},
       "",
       "Alpha"},
      // The chooser's Overwrite, over unsaved edits of Beta.
      {"Overwrite, a swap meanwhile",
       Which::kPresets,
       false,
       0,
       overwriteOption(),
       true,
       swap01,
       nullptr,
       nullptr,
       {"Beta", "Alpha", "", "", "", ""},
       "Alpha",
       "Alpha"},
      {"Overwrite, Alpha given up meanwhile",
       Which::kPresets,
       false,
       0,
       overwriteOption(),
       true,
       giveUp0,
       menu::kNotSaved,
       menu::kRefusedGone,
       {"", "Beta", "", "", "", ""},
       "",
       "Beta"},
      {"Overwrite, a save over Alpha meanwhile",
       Which::kPresets,
       false,
       0,
       overwriteOption(),
       true,
       saveOverAlpha,
       menu::kNotSaved,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "", "", "", ""},
       "",
       "Alpha"},
      // A new preset named in the empty slot chosen, which a client fills meanwhile: nothing goes over its record.
      {"a new preset named in an empty slot, filled by a client meanwhile",
       Which::kPresets,
       false,
       2,
       nameEmptyX(),
       false,
       [](Unit&, NodeList* list) {
         list->setElementAt(2, "New", bytes('n', list->getElementSize()).data());
         ASSERT_EQ(list->nameAt(2), "New");
       },
       menu::kNotSaved,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "New", "", "", ""},
       "",
       "Beta"},
      // "Delete unread slot?": the client's change while the question waits for its Ok.
      {"the unread slot's Delete, swapped with Beta meanwhile: the unread record followed, Beta kept",
       Which::kPresets,
       true,
       2,
       discardUnread(),
       false,
       [](Unit&, NodeList* list) { ASSERT_TRUE(list->swap(1, 2)); },
       nullptr,
       nullptr,
       {"Alpha", "", "Beta", "", "", ""},
       "",
       "Beta"},
      {"the unread slot's Delete, given up by a client meanwhile",
       Which::kPresets,
       true,
       2,
       discardUnread(),
       false,
       [](Unit&, NodeList* list) { list->discardAt(2); },
       menu::kNotDeleted,
       menu::kRefusedGone,
       {"Alpha", "Beta", "", "", "", ""},
       "",
       "Beta"},
      {"the unread slot's Delete, given up and a new preset saved in its place meanwhile",
       Which::kPresets,
       true,
       2,
       discardUnread(),
       false,
       [](Unit& u, NodeList* list) {
         list->discardAt(2);
         u.preset->setValue(std::string("New") + NodePreset::kSaveMarker);
         ASSERT_EQ(list->nameAt(2), "New");
       },
       menu::kNotDeleted,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "New", "", "", ""},
       "",
       "New"},
      {"the unread slot's Delete, its record read at last meanwhile",
       Which::kPresets,
       true,
       2,
       discardUnread(),
       false,
       [](Unit&, NodeList* list) {
         g_unreadable.clear();  // the disk answers again
         for (int i = 0; i < 20000 && list->unreadAt(2); i++) Storage::tasks();
         ASSERT_EQ(list->nameAt(2), "Keep2");
       },
       menu::kNotDeleted,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "Keep2", "", "", ""},
       "",
       "Beta"},
      // The model and response lists, through their selections.
      {"Delete, a swap meanwhile",
       Which::kModels,
       false,
       0,
       deleteOption(),
       false,
       swap01,
       nullptr,
       nullptr,
       {"Beta", "", "", ""},
       "",
       "Beta"},
      {"Delete, Alpha given up meanwhile",
       Which::kModels,
       false,
       0,
       deleteOption(),
       false,
       giveUp0,
       menu::kNotDeleted,
       menu::kRefusedGone,
       {"", "Beta", "", ""},
       "",
       "Beta"},
      {"Delete, Alpha written anew meanwhile",
       Which::kModels,
       false,
       0,
       deleteOption(),
       false,
       saveOverAlpha,
       menu::kNotDeleted,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "", ""},
       "",
       "Beta"},
      {"Rename, a swap meanwhile",
       Which::kModels,
       false,
       0,
       renameAppendingX(),
       false,
       swap01,
       nullptr,
       nullptr,
       {"Beta", "Alphax", "", ""},
       "",
       "Alphax"},
      {"Rename, Alpha given up meanwhile",
       Which::kModels,
       false,
       0,
       renameAppendingX(),
       false,
       giveUp0,
       menu::kNotRenamed,
       menu::kRefusedGone,
       {"", "Beta", "", ""},
       "",
       "Beta"},
      {"Rename, Alpha written anew meanwhile",
       Which::kModels,
       false,
       0,
       renameAppendingX(),
       false,
       saveOverAlpha,
       menu::kNotRenamed,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "", ""},
       "",
       "Beta"},
      {"Delete, a swap meanwhile",
       Which::kResponses,
       false,
       0,
       deleteOption(),
       false,
       swap01,
       nullptr,
       nullptr,
       {"Beta", "", "", ""},
       "",
       "Beta"},
      {"Delete, Alpha given up meanwhile",
       Which::kResponses,
       false,
       0,
       deleteOption(),
       false,
       giveUp0,
       menu::kNotDeleted,
       menu::kRefusedGone,
       {"", "Beta", "", ""},
       "",
       "Beta"},
      {"Rename, Alpha written anew meanwhile",
       Which::kResponses,
       false,
       0,
       renameAppendingX(),
       false,
       saveOverAlpha,
       menu::kNotRenamed,
       menu::kRefusedChanged,
       {"Alpha", "Beta", "", ""},
       "",
       "Beta"},
  };
  const char* messages[] = {menu::kRefusedGone, menu::kRefusedChanged, menu::kRefusedNotRead, menu::kRefusedNameTaken,
                            menu::kRefusedNotStored};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(whichName(c.which)) + ": " + c.what);
    build(c.unread);
    NodeList* list = c.which == Which::kPresets  ? unit->presets
                     : c.which == Which::kModels ? unit->models
                                                 : unit->responses;
    NodeParList* selector = c.which == Which::kPresets  ? unit->preset
                            : c.which == Which::kModels ? unit->model
                                                        : unit->response;
    ASSERT_EQ(list->nameAt(0), "Alpha");
    ASSERT_EQ(list->nameAt(1), "Beta");
    ASSERT_EQ(list->unreadAt(2), c.unread);
    if (c.edited) unit->gain->setValue(7.0f);
    EventDispatcher::reset();
    lv_obj_clean(lv_screen_active());
    new BasePage();
    auto* page = new DrawerList(selector);
    // The page opens on the selection (Beta).
    for (int k = page->getCursor(); k < c.row; k++) EventDispatcher::addEvent(EVENT_ENC1_NEXT);
    for (int k = page->getCursor(); k > c.row; k--) EventDispatcher::addEvent(EVENT_ENC1_PREV);
    pagetest::pump();
    ASSERT_EQ(page->getCursor(), c.row);

    std::map<int, std::string> afterClient;
    g_client = [&] {
      c.client(*unit, list);
      afterClient = records(list);
    };
    g_answers = c.gesture.after;
    g_answers.push_back(EVENT_REDRAW);
    if (c.title != nullptr) g_answers.insert(g_answers.end(), {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
    for (int code : c.gesture.before) EventDispatcher::addEvent(code);
    setModalIdleWatch(&client_then_answers);
    for (int i = 0; i < 8; i++) EventDispatcher::dispatch();
    setModalIdleWatch(nullptr);
    ASSERT_FALSE(g_client) << "no dialog of the gesture waited for the person";
    lvtest::render();

    if (c.title != nullptr) {
      EXPECT_NE(pagetest::label(c.title), nullptr) << c.title;
      EXPECT_NE(pagetest::label(c.text), nullptr) << c.text;
    }
    for (const char* message : messages) {
      if (c.text == nullptr || std::string(message) != c.text) {
        EXPECT_EQ(pagetest::label(message), nullptr) << "shown: " << message;
      }
    }
    EXPECT_EQ(EventDispatcher::elements(), 2) << "the message closed, the list stays open";
    std::vector<std::string> names;
    for (int p = 0; p < list->getElementCount(); p++) names.push_back(list->nameAt(p));
    EXPECT_EQ(names, c.names);
    EXPECT_FALSE(list->unreadAt(2) || list->unreadAt(1)) << "the unread record given up, by the page or the client";
    // Every record but the one the page wrote is as the client left it, whatever its name now.
    const std::map<int, std::string> now = records(list);
    for (const auto& [slot, record] : now) {
      const std::string name = record.substr(0, record.find(':'));
      const auto before = afterClient.find(slot);
      if (before == afterClient.end()) {
        ADD_FAILURE() << name << " appeared";
        continue;
      }
      const std::string data = record.substr(record.find(':'));
      const std::string dataBefore = before->second.substr(before->second.find(':'));
      if (name == c.written) {
        EXPECT_NE(data, dataBefore) << name << " was not written";
      } else {
        EXPECT_EQ(data, dataBefore) << name << " was written";
      }
    }
    EXPECT_EQ(selector->getValue(), c.selected);
    // And as much on the disk: a restart finds the same names.
    unit.reset();
    Storage::resetForTest();
    g_unreadable.clear();
    unit = std::make_unique<Unit>();
    list = c.which == Which::kPresets ? unit->presets : c.which == Which::kModels ? unit->models : unit->responses;
    names.clear();
    for (int p = 0; p < list->getElementCount(); p++) names.push_back(list->nameAt(p));
    EXPECT_EQ(names, c.names) << "after a restart";
  }
}
