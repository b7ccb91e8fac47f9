// A protocol client's preset save on the PRO edition, with other sources recalling presets around it: the save
// stores only a sound that client made or recalled itself. Once another source (another connection, MIDI, the
// display) recalled a preset after the client's last change of the sound, the save stores nothing, the client is
// told preset_recalled_meanwhile and the log names who recalled; a client that changed the sound after that recall,
// that recalled a preset itself since, or that changed nothing, saves the sound as it stands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/PlenxPro.h"
#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/ControlCommands.h"
#include "tests/app/EditionHarness.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/System.h"
#include "zuro/TreeLock.h"

namespace {

constexpr const char* kThreshold = "root\\app\\gate\\threshold";
constexpr int kPresetUpCc = 21;  // the stock MIDI control change of "Preset UP" (root\pst_up)

// The unit's commands, with something run after the first write line a request carries: what another thread does
// between the lines of one request.
class CommandsWithABreak : public ControlCommands {
 public:
  explicit CommandsWithABreak(Node* root) : tree_(make_tree_commands(root)) {}
  std::function<void()> afterFirstWrite;

  bool browse(const std::string& path, std::string* json, int64_t* taken) override {
    return tree_->browse(path, json, taken);
  }
  bool read(const std::string& path, int64_t since, std::string* json, int64_t* taken) override {
    return tree_->read(path, since, json, taken);
  }
  std::string write(const std::string& line, SoundSeen& sound) override {
    std::string refusal = tree_->write(line, sound);
    if (auto between = std::exchange(afterFirstWrite, nullptr)) between();
    return refusal;
  }
  std::string listCommand(const std::string& line, const std::string& argument) override {
    return tree_->listCommand(line, argument);
  }
  std::string updateStart(const std::string& argument) override { return tree_->updateStart(argument); }
  std::string updateData(const std::string& argument) override { return tree_->updateData(argument); }

 private:
  std::unique_ptr<ControlCommands> tree_;
};

// Who acts: client A or B (each a connection of its own), or another source that recalls the preset after P1.
enum class Who { kA, kB, kMidiProgram, kMidiPresetUp, kDisplay };

std::string recall(const std::string& name) {
  return "write root\\app\\preset:{\"value\":\"" + name + "\"}";
}
std::string threshold(int db) {
  return "write " + std::string(kThreshold) + ":{\"value\":" + std::to_string(db) + "}";
}
std::string save(const std::string& name) {
  return "write root\\app\\preset:{\"value\":\"" + name + "\",\"save\":\"save\"}";
}

// One client's request (its lines), or a recall by another source.
struct Step {
  Who who;
  std::vector<std::string> lines = {};
  Who between = Who::kA;     // kA: nothing; else the source that recalls after the request's first line
  bool thenActions = false;  // the actions the request queued (a preset step) run after it, on the action task
};

struct Row {
  const char* what;
  std::vector<Step> steps;  // the last is A's request, whose last line is the save
  // The source the refusal's log line names as the recaller; null: the save is stored.
  const char* recaller;
  std::string stored;  // stored: the name saved under
  int storedDb = 0;    // and the threshold its record holds
};

// The threshold a preset's record holds.
float stored_threshold(NodeList* presets, const std::string& name) {
  TreeGuard guard;
  const int at = presets->indexOf(name);
  if (at < 0) return 1.0f;
  const char* text = reinterpret_cast<const char*>(presets->dataAt(at));
  const std::string key = std::string(kThreshold) + ":{\"value\":";
  const char* found = std::strstr(text, key.c_str());
  return found == nullptr ? 1.0f : std::strtof(found + key.size(), nullptr);
}

// Every record by position: its name and bytes.
std::map<int, std::string> records(NodeList* presets) {
  TreeGuard guard;
  std::map<int, std::string> out;
  for (int i = 0; i < presets->getElementCount(); i++) {
    if (presets->emptyAt(i)) continue;
    out[i] =
        presets->nameAt(i) + ":" +
        std::string(reinterpret_cast<const char*>(presets->dataAt(i)), static_cast<size_t>(presets->getElementSize()));
  }
  return out;
}

class ClientSave : public edtest::EditionTest<PlenxPro> {};

}  // namespace

TEST_F(ClientSave, AClientsSaveStoresNothingOnceAnotherSourceRecalledAfterItsLastChange) {
  PlenxPro* pro = unit;
  auto* gate = edtest::node_as<NodeFloat>(kThreshold);
  ASSERT_NE(gate, nullptr);
  const std::vector<std::string> editP1 = {recall("P1"), threshold(-35)};
  const Row rows[] = {
      {"another connection recalls P2 between A's edit and A's save",
       {{Who::kA, editP1}, {Who::kB, {recall("P2")}}, {Who::kA, {save("P1")}}},
       "another client (TCP from 10.0.0.2)"},
      {"a MIDI program change recalls P2 between A's edit and A's save",
       {{Who::kA, editP1}, {Who::kMidiProgram}, {Who::kA, {save("P1")}}},
       "MIDI"},
      {"MIDI's Preset UP recalls P2 between A's edit and A's save",
       {{Who::kA, editP1}, {Who::kMidiPresetUp}, {Who::kA, {save("P1")}}},
       "MIDI"},
      {"the display recalls P2 between A's edit and A's save",
       {{Who::kA, editP1}, {Who::kDisplay}, {Who::kA, {save("P1")}}},
       "the unit (its display or a footswitch)"},
      {"a MIDI program change between the lines of A's edit and save",
       {{Who::kA, {recall("P1")}}, {Who::kA, {threshold(-35), save("P1")}, Who::kMidiProgram}},
       "MIDI"},
      {"MIDI's Preset UP between the lines of A's edit and save",
       {{Who::kA, {recall("P1")}}, {Who::kA, {threshold(-35), save("P1")}, Who::kMidiPresetUp}},
       "MIDI"},
      {"the display between the lines of A's edit and save",
       {{Who::kA, {recall("P1")}}, {Who::kA, {threshold(-35), save("P1")}, Who::kDisplay}},
       "the unit (its display or a footswitch)"},
      {"A saves under the current name after B recalled P2 and tried a value without saving",
       {{Who::kA, editP1}, {Who::kB, {recall("P2"), threshold(-28)}}, {Who::kA, {save("")}}},
       "another client (TCP from 10.0.0.2)"},
      {"A's own recall of P1 after B recalled P2, then A saves a copy",
       {{Who::kA, editP1}, {Who::kB, {recall("P2")}}, {Who::kA, {recall("P1")}}, {Who::kA, {save("P1 copy")}}},
       nullptr,
       "P1 copy",
       -50},
      {"A's own recall after MIDI recalled P2, and its save of a copy, in one request",
       {{Who::kA, editP1}, {Who::kMidiProgram}, {Who::kA, {recall("P1"), save("P1 copy")}}},
       nullptr,
       "P1 copy",
       -50},
      {"A edits again after MIDI recalled P2, then saves it",
       {{Who::kA, editP1}, {Who::kMidiProgram}, {Who::kA, {threshold(-30)}}, {Who::kA, {save("")}}},
       nullptr,
       "P2",
       -30},
      {"A steps to P2 with Preset UP after B recalled P1, then saves it",
       {{Who::kA, {recall("P2"), threshold(-35)}},
        {Who::kB, {recall("P1")}},
        {Who::kA, {"write root\\pst_up:{\"value\":\"run\"}"}, Who::kA, true},
        {Who::kA, {save("")}}},
       nullptr,
       "P2",
       -20},
      {"A changed nothing: its save stores the sound playing",
       {{Who::kB, {recall("P2"), threshold(-28)}}, {Who::kA, {save("P1")}}},
       nullptr,
       "P1",
       -28},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int i = 0; i < 4; i++) pro->presets->deleteAt(i);
    gate->setValue(-50.0f);
    pro->preset->saveAs(0, "P1");
    gate->setValue(-20.0f);
    pro->preset->saveAs(1, "P2");
    pro->preset->setValue("P2");
    ASSERT_FLOAT_EQ(stored_threshold(pro->presets, "P1"), -50.0f);
    ASSERT_FLOAT_EQ(stored_threshold(pro->presets, "P2"), -20.0f);

    CommandsWithABreak commands(System::rootNode());
    ComInterface iface(System::rootNode());
    iface.serveWith(&commands);
    ControlSession a;
    ControlSession b;
    a.source = "TCP from 10.0.0.1";
    a.connection = true;
    b.source = "TCP from 10.0.0.2";
    b.connection = true;
    // Another source's recall runs on a thread of its own, as MIDI's ("controlLoop", the action task) and the
    // display's ("systemTasks") do.
    auto recallBy = [&](Who who) {
      std::thread([&] {
        if (who == Who::kMidiProgram) {
          uint8_t program[2] = {0xC0, 1};
          edtest::midi_source()->send(program, 2);
        } else if (who == Who::kMidiPresetUp) {
          edtest::send_cc(kPresetUpCc, 127);
          edtest::run_actions();
        } else {
          pro->preset->setByIndex(1);  // the home page's choice of a slot
        }
      }).join();
      ASSERT_EQ(pro->preset->getValue(), "P2") << "the recall";
    };

    LogCapture log;
    std::map<int, std::string> before;
    std::string reply;
    for (size_t s = 0; s < row.steps.size(); s++) {
      const Step& step = row.steps[s];
      if (step.who != Who::kA && step.who != Who::kB) {
        recallBy(step.who);
        continue;
      }
      std::string request;
      for (const std::string& line : step.lines) request += (request.empty() ? "" : "\r\n") + line;
      if (step.between != Who::kA) commands.afterFirstWrite = [&] { recallBy(step.between); };
      if (s + 1 == row.steps.size()) before = records(pro->presets);
      reply = iface.processRequest(request, step.who == Who::kA ? a : b);
      if (step.thenActions) edtest::run_actions();
    }

    const std::string saveLine = row.steps.back().lines.back().substr(6);
    if (row.recaller != nullptr) {
      EXPECT_TRUE(reply.ends_with(saveLine + "\r\nerror preset_recalled_meanwhile\r\n")) << reply;
      EXPECT_TRUE(records(pro->presets) == before) << "a record written";
      EXPECT_FLOAT_EQ(stored_threshold(pro->presets, "P1"), -50.0f);
      EXPECT_FLOAT_EQ(stored_threshold(pro->presets, "P2"), -20.0f);
      EXPECT_EQ(pro->preset->getValue(), "P2") << "the selection as the recall left it";
      EXPECT_TRUE(log.contains(std::string("not saved for TCP from 10.0.0.1: ") + row.recaller +
                               " recalled a preset after that client's last change of the sound (P2 is selected "
                               "now)"))
          << log.text();
    } else {
      EXPECT_TRUE(reply.ends_with(saveLine + "\r\n")) << reply;
      EXPECT_EQ(pro->preset->getValue(), row.stored);
      EXPECT_FALSE(pro->preset->isEdited());
      EXPECT_FLOAT_EQ(stored_threshold(pro->presets, row.stored), static_cast<float>(row.storedDb));
      EXPECT_FALSE(log.contains("preset_recalled_meanwhile") || log.contains("recalled a preset after")) << log.text();
    }
  }
  for (int i = 0; i < 4; i++) pro->presets->deleteAt(i);
}
