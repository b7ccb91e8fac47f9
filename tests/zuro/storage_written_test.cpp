// A person's write to a setting whose file could not be read (a failing disk at the start) stays, whatever its
// value: a value set by a page (an event a page answers) or by a MIDI mapping, the default the setting shows
// included (a switch, a number, a text, a colour, a MIDI mapping's controller number and program table, the
// selected preset, a list selection), is written to its file while the reads still fail, kept once they work, and
// found by the next start.
// What the unit sets on its own meanwhile (a default put back, a value set at the tick, a refused write answered
// with the default) never reaches the file: the stored value comes back once the file reads.
#include <errno.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "porting/port_nvs.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/ControlTestNodes.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/Event.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

// Reads of the listed keys fail with EIO.
std::mutex g_faults_mutex;
std::set<std::string> g_unreadable;

int read_fault(const char* key) {
  std::lock_guard<std::mutex> lock(g_faults_mutex);
  return g_unreadable.count(key) > 0 ? EIO : 0;
}
void set_unreadable(std::set<std::string> keys) {
  std::lock_guard<std::mutex> lock(g_faults_mutex);
  g_unreadable = std::move(keys);
}

const char* const kChannels[] = {"1", "2"};

// A unit in small: stored settings of the kinds a unit has (an on/off switch, a number, a text, a colour), a MIDI
// mapping of control change 1 onto the switch and a program-change table (both stored), the selected preset and a
// stored list selection (the lists' records read as they should).
struct Unit {
  Unit() {
    for (Storable* item : items()) Storage::addItem(item);
  }
  std::vector<Storable*> items() { return {&lift, &volume, &alias, &color, &cc, &programs, &preset, &model}; }
  void send(std::vector<uint8_t> bytes) { midi.send(bytes.data(), static_cast<int>(bytes.size())); }
  ControlRegistryReset reset;
  Source midi{"midi", "MIDI"};
  TestFolder root{nullptr, "root"};
  NodeOnOff lift{&root, "lift", "Ground Lift", "OFF"};
  NodeFloat volume{&root, "vol", "Volume", 0, 100, 50, "%", 0.5f, false};
  NodeItem alias{&root, "alias", "Alias", "", "string"};
  NodeItem color{&root, "color", "Color", "ffffff", "color"};
  NodeEnum channel{&root, "midi_a", "MIDI Address", {kChannels, kChannels + 2}, "1"};
  NodeControlMidiCC cc{&root, "_cc1", "Midi CC", &lift, 1, &channel};
  NodeList presets{&root, "presets", "Presets", "pst_pst", 256, 3};
  NodeList models{&root, "models", "Models", "nam", 64, 3};
  TestFolder app{&root, "app"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeParList model{&root, "model", "Model", "", &models};
  NodeControlMidiPC programs{&root, "cpst", "Midi PC", &preset, 0, &channel};
};

// A page that answers one event by running `act`, and the tick by running `tick`.
class Page : public Listener {
 public:
  Page(int code, std::function<void()> act, std::function<void()> tick)
      : code_(code), act_(std::move(act)), tick_(std::move(tick)) {}
  bool draw() override { return false; }
  bool onEvent(int code) override {
    if (code == code_ && act_) act_();
    return true;
  }
  void onBroadcast(int code) override {
    if (code == EVENT_TICK && tick_) tick_();
  }

 private:
  int code_;
  std::function<void()> act_;
  std::function<void()> tick_;
};

class StorageWrittenTest : public qvtest::StopTest {
 protected:
  void SetUp() override {
    StopTest::SetUp();
    EventDispatcher::reset();
    set_unreadable({});
    port::nvs_set_read_fault(read_fault);
  }
  void TearDown() override {
    EventDispatcher::reset();
    port::nvs_set_read_fault(nullptr);
    set_unreadable({});
    StopTest::TearDown();
  }
  std::string file(const Storable& item) { return data.read(std::string("home/storage/") + item.getStorageId()); }
};

// What the item holds, in the form of its file.
std::string memory_of(Storable& item) {
  TreeGuard guard;
  int len = 0;
  void* bytes = item.getStorageData(&len);
  if (len < 0) return *static_cast<std::string*>(bytes) + '\0';
  return std::string(static_cast<const char*>(bytes), static_cast<size_t>(len));
}

// How a row's write reaches the unit: an event a page answers, a MIDI message, the tick a page hears, or the unit's
// own code.
enum class By { Page, Midi, Tick, Unit };

// The four settings stored with other values than their defaults; a start while none of their files can be read
// (each shows its default); one write per row, while the reads fail, as a person or the unit makes it. A person's
// write is in its file within a few turns of the storage task, whatever its value (here the default the setting
// shows), is still shown once the files read, and is what the next start finds; the unit's own leaves the stored
// value in the file, and the setting shows it once the file reads.
TEST_F(StorageWrittenTest, APersonsWriteOfTheShownValueStaysAndTheUnitsOwnNeverReachesTheFile) {
  enum { kLift, kVolume, kAlias, kColor, kCc, kPrograms, kPreset, kModel };
  const std::string tooLong = "\"" + std::string(100, 'a') + "\"";
  const struct Case {
    const char* what;
    By by;
    std::function<void(Unit&)> act;
    int item;
    bool person;  // the written value stays (a person's write), or the stored value comes back
  } cases[] = {
      {"a page sets the ground-lift OFF", By::Page, [](Unit& u) { u.lift.setValue("OFF"); }, kLift, true},
      {"a page turns the ground-lift down", By::Page, [](Unit& u) { u.lift.edit(false); }, kLift, true},
      {"a page writes OFF in the protocol's form", By::Page, [](Unit& u) { u.lift.fromString("\"OFF\""); }, kLift,
       true},
      {"a page sets the volume to 50", By::Page, [](Unit& u) { u.volume.setValue(50); }, kVolume, true},
      {"a page empties the alias", By::Page, [](Unit& u) { u.alias.setValue(""); }, kAlias, true},
      {"a MIDI control change turns the ground-lift OFF", By::Midi,
       [](Unit& u) {
         u.send({0xB0, 1, 0});
       },
       kLift, true},
      {"the unit puts the ground-lift's default back", By::Unit, [](Unit& u) { u.lift.reset(); }, kLift, false},
      {"the unit sets the volume to 50", By::Unit, [](Unit& u) { u.volume.setValue(50); }, kVolume, false},
      {"a page sets the volume to 50 at the tick", By::Tick, [](Unit& u) { u.volume.setValue(50); }, kVolume, false},
      {"a page writes a colour too long: refused, the default put back", By::Page,
       [&](Unit& u) { u.color.fromString(tooLong); }, kColor, false},
      {"a page writes an option the ground-lift does not have", By::Page,
       [](Unit& u) { u.lift.fromString("\"MAYBE\""); }, kLift, false},
      {"a page sets the MIDI mapping's controller number shown", By::Page, [](Unit& u) { u.cc.fromString("1"); }, kCc,
       true},
      {"a page writes the program table shown", By::Page, [](Unit& u) { u.programs.fromString("[0,1,2]"); }, kPrograms,
       true},
      {"a page writes a program table of the wrong length", By::Page, [](Unit& u) { u.programs.fromString("[0,1]"); },
       kPrograms, false},
      {"a page writes the empty selection shown", By::Page, [](Unit& u) { u.preset.fromString("\"\""); }, kPreset,
       true},
      {"a page selects a preset the list lacks: answered with no selection", By::Page,
       [](Unit& u) { u.preset.fromString("\"Nope\""); }, kPreset, false},
      {"a page writes the empty model shown", By::Page, [](Unit& u) { u.model.fromString("\"\""); }, kModel, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    std::vector<std::string> defaults;
    std::vector<std::string> stored;
    {
      Unit u;  // a first start: every file gets its default
      for (Storable* item : u.items()) defaults.push_back(file(*item));
      u.lift.setValue("ON");
      u.volume.setValue(80);
      u.alias.setValue("stage left");
      u.color.setValue("123456");
      u.cc.fromString("5");
      u.programs.fromString("[7,8,9]");
      u.preset.setValue(std::string("Beta") + NodePreset::kSaveMarker);
      u.models.setElementAt(0, "AmpA", std::vector<uint8_t>(64, 1).data());
      u.model.setValue("AmpA");
      for (Storable* item : u.items()) {
        item->storeStorage();
        stored.push_back(file(*item));
      }
    }
    Storage::resetForTest();  // a restart, its files failing reads
    std::set<std::string> keys;
    {
      Unit probe;
      for (Storable* item : probe.items()) keys.insert(item->getStorageId());
    }
    Storage::resetForTest();
    set_unreadable(keys);
    const size_t item = static_cast<size_t>(c.item);
    {
      Unit u;
      ASSERT_TRUE(u.items()[item]->readPending());
      ASSERT_EQ(memory_of(*u.items()[item]), defaults[item]);
      EventDispatcher::reset();
      if (c.by == By::Page || c.by == By::Tick) {
        new Page(EVENT_ENC1_NEXT, c.by == By::Page ? std::function<void()>([&] { c.act(u); }) : nullptr,
                 c.by == By::Tick ? std::function<void()>([&] { c.act(u); }) : nullptr);
      }
      switch (c.by) {
        case By::Page:
          EventDispatcher::addEvent(EVENT_ENC1_NEXT);
          while (EventDispatcher::pending()) EventDispatcher::dispatch();
          break;
        case By::Tick:
          EventDispatcher::dispatch();  // the page is published to the tick
          EventDispatcher::broadcast(EVENT_TICK);
          break;
        default:
          c.act(u);
          break;
      }
      const std::string& expected = c.person ? defaults[item] : stored[item];
      // The reads still fail: a person's value reaches its file meanwhile; the unit's own does not.
      if (c.person) {
        EXPECT_TRUE(stepsUntil([&] { return file(*u.items()[item]) == expected; }, 400)) << log.text();
      } else {
        steps(400);
        EXPECT_EQ(file(*u.items()[item]), expected) << log.text();
      }
      set_unreadable({});
      EXPECT_TRUE(stepsUntil([&] {
        return !u.items()[item]->readPending() && memory_of(*u.items()[item]) == expected;
      })) << log.text();
      steps(200);
      EXPECT_EQ(memory_of(*u.items()[item]), expected);
      EXPECT_EQ(file(*u.items()[item]), expected);
      EventDispatcher::reset();
    }
    Storage::resetForTest();  // the next start, on a sound disk
    Unit again;
    EXPECT_EQ(memory_of(*again.items()[item]), c.person ? defaults[item] : stored[item]);
  }
}

}  // namespace
