// Value lines written over the protocol onto the real tree: a companion's preset save keeps the unsaved edits and
// stores them, the line forms of each node type that carry more than the value, text that is not UTF-8, presets
// too long for their element, a new preset in a full list, and item texts longer than their kind takes.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "remote/ComInterface.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/NodeRouter.h"
#include "zuro/Storage.h"

namespace {

using qvtest::name_area_hex;

const char* kModes[] = {"one", "two", "three"};
const char* kChannels[] = {"1", "2"};

// A unit's tree in small: the presets list and an impulse list under root, the preset node and a chorus block
// with its rate under app, and one node of each other type that takes a value line.
struct Unit {
  Unit() { irs.setElementAt(1, "hall", std::vector<uint8_t>(16, 2).data()); }
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", 4096, 4, 64, false};
  NodeList irs{&root, "ir_list", "Impulses", "wav_48000", 16, 3};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeItem chorus{&app, "chorus", "Chorus", "", "vfolder"};
  NodeFloat rate{&chorus, "rate", "Rate", 0.1f, 10.0f, 1.0f, "Hz", 0.5f, false};
  NodeFloat mix{&chorus, "mix", "Dry-Wet", 0, 100, 50, "%", 0.5f, false};
  NodeItem label{&app, "label", "Label", "none", "string"};
  NodeEnum mode{&app, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "one"};
  NodeParList ir{&app, "ir", "IR", "", &irs};
  NodeRouter grid{&app, "router", "router", 1, 3};
  NodeItem sys{&root, "sys", "System", "", "vfolder"};
  NodeEnum channel{&sys, "channel", "Channel", {kChannels[0], kChannels[1]}, "1"};
  NodeControlMidiCC cc{&sys, "cc", "CC", &mix, 7, &channel};
  NodeControlMidiPC pc{&sys, "pc", "PC", &preset, 0, &channel};
};

std::string element_text(NodeList& list, int position) {
  const uint8_t* data = list.dataAt(position);
  if (data == nullptr) return "";
  const char* text = reinterpret_cast<const char*>(data);
  return std::string(text, strnlen(text, static_cast<size_t>(list.getElementSize())));
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TextWriteTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }
  LogCapture log;
};

}  // namespace

// The companion's save form PATH:{"value":"NAME","save":"save"} saves: an edited rate of 3.3 stays 3.3 and is
// what the preset holds, also after a restart; a new name (written with JSON escapes) stores a new preset and
// selects it.
TEST_F(TextWriteTest, ProtocolSaveKeepsTheEditsAndStoresThem) {
  const std::string newName = "Caf\xc3\xa9 \\ live";
  {
    Unit u;
    ComInterface iface(&u.root);
    u.preset.setValue(std::string("Lead") + NodePreset::kSaveMarker);
    ASSERT_EQ(u.presets.nameAt(0), "Lead");
    ASSERT_TRUE(holds(element_text(u.presets, 0), "root\\app\\chorus\\rate:{\"value\":1.000000}"));

    iface.processRequest("write root\\app\\chorus\\rate:{\"value\":3.3}");
    ASSERT_FLOAT_EQ(u.rate.getValue(), 3.3f);
    ASSERT_TRUE(u.preset.isEdited());
    iface.processRequest("write root\\app\\preset:{\"value\":\"Lead\",\"save\":\"save\"}");
    EXPECT_FLOAT_EQ(u.rate.getValue(), 3.3f);
    EXPECT_EQ(u.preset.getValue(), "Lead");
    EXPECT_FALSE(u.preset.isEdited());
    EXPECT_TRUE(holds(element_text(u.presets, 0), "root\\app\\chorus\\rate:{\"value\":3.300000}"))
        << element_text(u.presets, 0);

    iface.processRequest("write root\\app\\chorus\\rate:{\"value\":4.5}");
    iface.processRequest("write root\\app\\preset:{\"value\":\"Caf\\u00e9 \\\\ live\",\"save\":\"save\"}");
    EXPECT_FLOAT_EQ(u.rate.getValue(), 4.5f);
    EXPECT_EQ(u.presets.nameAt(1), newName);
    EXPECT_EQ(u.preset.getValue(), newName);
    EXPECT_TRUE(holds(element_text(u.presets, 1), "root\\app\\chorus\\rate:{\"value\":4.500000}"));
    std::string line = iface.processRequest("browse root\\app\\preset");
    nlohmann::json body = nlohmann::json::parse(line.substr(line.find(":{") + 1), nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << line;
    EXPECT_EQ(body["value"], newName);
  }
  Storage::resetForTest();
  Unit u;
  ComInterface iface(&u.root);
  EXPECT_EQ(u.presets.nameAt(0), "Lead");
  EXPECT_EQ(u.presets.nameAt(1), newName);
  iface.processRequest("write root\\app\\preset:{\"value\":\"Lead\"}");
  EXPECT_EQ(u.preset.getValue(), "Lead");
  EXPECT_FLOAT_EQ(u.rate.getValue(), 3.3f);
  iface.processRequest("write root\\app\\preset:{\"value\":" + nlohmann::json(newName).dump() + "}");
  EXPECT_FLOAT_EQ(u.rate.getValue(), 4.5f);
  // The marker alone saves into the selected preset.
  iface.processRequest("write root\\app\\chorus\\rate:{\"value\":2.2}");
  iface.processRequest("write root\\app\\preset:{\"value\":\"\",\"save\":\"save\"}");
  EXPECT_FLOAT_EQ(u.rate.getValue(), 2.2f);
  EXPECT_EQ(u.preset.getValue(), newName);
  EXPECT_TRUE(holds(element_text(u.presets, 1), "root\\app\\chorus\\rate:{\"value\":2.200000}"));
  EXPECT_TRUE(holds(element_text(u.presets, 0), "root\\app\\chorus\\rate:{\"value\":3.300000}"));
}

// The line forms that carry members past the value, written as a client writes them: a write defines its value
// (and a preset selection its save) only, so none of them is carried out and each node keeps what it held; the
// plain value lines between them are taken.
TEST_F(TextWriteTest, LineFormsCarryingMoreThanTheValue) {
  Unit u;
  ComInterface iface(&u.root);
  u.mix.setValue(20);
  u.preset.setValue(std::string("Lead") + NodePreset::kSaveMarker);
  struct Case {
    std::string line;
    std::function<std::string()> now;
    std::string expected;
  } cases[] = {
      // A full line as "browse " gives it, written back: its description members are no write's.
      {"root\\app\\chorus\\mix:{\"desc\":\"Dry-Wet\",\"value\":50.000000,\"type\":\"float\",\"link\":true,"
       "\"min\":0.000000,\"max\":100.000000,\"def\":50.000000,\"unit\":\"%\",\"shape\":0.500000,\"inv\":0}",
       [&] { return u.mix.toString(); }, "20.00 %"},
      {"root\\app\\chorus\\mix:{\"value\": 12.5,\"save\":\"save\"}", [&] { return u.mix.toString(); }, "20.00 %"},
      // A text node never takes the members after its text as a part of it.
      {"root\\app\\label:{\"value\":\"x\",\"save\":\"save\"}", [&] { return u.label.getValue(); }, "none"},
      {"root\\app\\label:{\"value\":\"a}b\"}", [&] { return u.label.getValue(); }, "a}b"},
      {"root\\app\\mode:{\"value\":\"two\"}", [&] { return u.mode.getValue(); }, "two"},
      // No option is named three","save":"save.
      {"root\\app\\mode:{\"value\":\"three\",\"save\":\"save\"}", [&] { return u.mode.getValue(); }, "two"},
      {"root\\app\\ir:{\"value\":\"hall\"}", [&] { return u.ir.getValue(); }, "hall"},
      {"root\\app\\router:{\"value\":[[\"A\",\"s\",\"\",\"p\",\"B\"]]}", [&] { return u.grid.toString(); },
       "[[\"A\",\"s\",\"\",\"p\",\"B\"]]"},
      // Nothing may follow the grid.
      {"root\\app\\router:{\"value\":[[\"C\",\"s\",\"\",\"s\",\"\"]],\"save\":\"save\"}",
       [&] { return u.grid.toString(); }, "[[\"A\",\"s\",\"\",\"p\",\"B\"]]"},
      {"root\\sys\\cc:{\"value\":64,\"save\":\"save\"}", [&] { return u.cc.toString(); }, "7"},
      {"root\\sys\\cc:{\"value\":64}", [&] { return u.cc.toString(); }, "64"},
      {"root\\sys\\pc:{\"value\":[3,2,1,0]}", [&] { return u.pc.toString(); }, "[3,2,1,0]"},
      {"root\\sys\\pc:{\"value\":[0,1,2,3],\"save\":\"save\"}", [&] { return u.pc.toString(); }, "[3,2,1,0]"},
      // The preset node recalls by a bare name.
      {"root\\app\\preset:{\"value\":\"Lead\"}", [&] { return u.mix.toString(); }, "20.00 %"},
  };
  for (const auto& c : cases) {
    iface.processRequest("write " + c.line);
    EXPECT_EQ(c.now(), c.expected) << c.line;
  }
}

// Text that is not UTF-8 or holds control bytes is refused by a protocol write (a grid cell holding it is left at
// its default), and every later "browse root" stays JSON a strict reader takes, line by line.
TEST_F(TextWriteTest, TextThatIsNotUtf8OrHoldsControlBytesIsRefusedAndTheTreeStaysJson) {
  Unit u;
  ComInterface iface(&u.root);
  u.presets.setElementAt(2, "Clean", std::vector<uint8_t>(4096, 0).data());
  const std::string bad[] = {"bad\xff\xfe", "\xc3\x28", "\xc0\xaf", "\xed\xa0\x80", "\x80",
                             "\xe2\x82",    "a\x01",    "\x0b",     "x\x1fy"};
  for (const std::string& text : bad) {
    iface.processRequest("write root\\app\\label:{\"value\":\"" + text + "\"}");
    iface.processRequest("write root\\app\\preset:{\"value\":\"" + text + "\",\"save\":\"save\"}");
    iface.processRequest("write root\\app\\router:{\"value\":[[\"" + text + "\",\"s\",\"\",\"s\",\"\"]]}");
  }
  EXPECT_EQ(u.label.getValue(), "none");
  EXPECT_EQ(u.presets.nameAt(0), "");
  EXPECT_EQ(u.grid.toString(), R"([["","s","","s",""]])");
  std::string tree = iface.processRequest("browse root");
  size_t start = 0;
  int lines = 0;
  while (start < tree.size()) {
    size_t end = tree.find("\r\n", start);
    if (end == std::string::npos) end = tree.size();
    std::string line = tree.substr(start, end - start);
    EXPECT_FALSE(nlohmann::json::parse(line.substr(line.find(":{") + 1), nullptr, false).is_discarded()) << line;
    lines++;
    start = end + 2;
  }
  EXPECT_GT(lines, 10);
  iface.processRequest("write root\\app\\label:{\"value\":\"Caf\xc3\xa9\"}");
  EXPECT_EQ(u.label.getValue(), "Caf\xc3\xa9");
}

// A save whose preset does not fit its element stores nothing, and the client learns it after the echo of its
// write; the preset stored under that name keeps its whole text. A save that fits is answered by the echo alone.
TEST_F(TextWriteTest, PresetTooLongForItsElementIsRefusedToTheClient) {
  Unit u;
  ComInterface iface(&u.root);
  const std::string save = "write root\\app\\preset:{\"value\":\"Lead\",\"save\":\"save\"}";
  EXPECT_EQ(iface.processRequest(save), save.substr(6) + "\r\n");
  const std::string stored = element_text(u.presets, 0);
  ASSERT_TRUE(holds(stored, "root\\app\\label:{\"value\":\"none\"}"));

  iface.processRequest("write root\\app\\label:{\"value\":\"" + std::string(4096, 'x') + "\"}");
  ASSERT_EQ(u.label.getValue().size(), 4096u);
  for (const std::string& line : {save, std::string("write root\\app\\preset:{\"value\":\"New\",\"save\":\"save\"}")}) {
    const std::string next = "root\\app\\mode:{\"value\":\"two\"}";
    EXPECT_EQ(iface.processRequest(line + "\r\nwrite " + next),
              line.substr(6) + "\r\nerror preset_too_long\r\n" + next + "\r\n");
  }
  EXPECT_EQ(element_text(u.presets, 0), stored);
  EXPECT_EQ(u.presets.indexOf("New"), -1);
  EXPECT_TRUE(log.contains("ERROR (NodePreset): Preset New is "));
  // The next write that fits is answered as before.
  iface.processRequest("write root\\app\\label:{\"value\":\"short\"}");
  EXPECT_EQ(iface.processRequest(save), save.substr(6) + "\r\n");
  EXPECT_TRUE(holds(element_text(u.presets, 0), "root\\app\\label:{\"value\":\"short\"}"));
}

// A save of a new name into a list whose every slot holds a preset stores nothing, and the client learns it after
// the echo of its write, as the unit's own page tells the player; a save under a name the list holds stores over
// that preset and is answered by the echo alone.
TEST_F(TextWriteTest, PresetSaveOfANewNameIntoAFullListIsRefusedToTheClient) {
  Unit u;
  ComInterface iface(&u.root);
  const std::vector<uint8_t> empty(4096, 0);
  for (int i = 0; i < u.presets.getElementCount(); i++)
    u.presets.setElementAt(i, "P" + std::to_string(i), empty.data());
  ASSERT_EQ(u.presets.firstEmpty(), -1);
  const std::string next = "root\\app\\mode:{\"value\":\"two\"}";

  const struct {
    std::string name;
    std::string error;  // the line after the echo, "" for none
    int stored;         // where the preset is stored afterwards, -1 nowhere
  } cases[] = {
      {"New", "error preset_list_full\r\n", -1},
      {"P2", "", 2},
  };
  for (const auto& c : cases) {
    const std::string save = "root\\app\\preset:{\"value\":\"" + c.name + "\",\"save\":\"save\"}";
    EXPECT_EQ(iface.processRequest("write " + save + "\r\nwrite " + next), save + "\r\n" + c.error + next + "\r\n")
        << c.name;
    EXPECT_EQ(u.presets.indexOf(c.name), c.stored) << c.name;
  }
  EXPECT_TRUE(log.contains("ERROR (NodePreset): Preset New not saved: the preset list is full (4 presets)\n"))
      << log.text();
  EXPECT_FALSE(log.contains("Preset P2 not saved")) << log.text();
  EXPECT_TRUE(holds(element_text(u.presets, 2), next));
  for (int i : {0, 1, 3}) EXPECT_EQ(element_text(u.presets, i), "") << i;
}

namespace {
std::atomic<bool> g_disk_full{false};
int full_disk(const char*) {
  return g_disk_full.load() ? ENOSPC : 0;
}
}  // namespace

// On a full disk a preset save cannot write its record: the unit holds the preset and goes on trying, but the client
// learns after the echo that a restart now would not bring it back; once the disk has room the record is written and
// the next save is answered by the echo alone. A list command whose write fails says so after its reply.
TEST_F(TextWriteTest, APresetSaveWhoseRecordCannotBeWrittenIsAnsweredWithAnError) {
  Unit u;
  ComInterface iface(&u.root);
  port::nvs_set_write_fault(full_disk);
  g_disk_full = true;
  const std::string save = "root\\app\\preset:{\"value\":\"F0\",\"save\":\"save\"}";
  const std::string next = "root\\app\\mode:{\"value\":\"two\"}";
  EXPECT_EQ(iface.processRequest("write " + save + "\r\nwrite " + next),
            save + "\r\nerror preset_not_stored\r\n" + next + "\r\n");
  EXPECT_EQ(u.presets.nameAt(0), "F0");
  EXPECT_TRUE(log.contains("root\\presets position 0 (F0) not written (written: No space left on device)"))
      << log.text();
  const std::string swap = "dswap root\\presets:{\"index\":0,\"index2\":1}";
  EXPECT_EQ(iface.processRequest(swap), swap + "\r\nerror list_not_stored\r\n");
  EXPECT_EQ(u.presets.nameAt(1), "F0");

  g_disk_full = false;
  for (int i = 0; i < 5000 && (log.text().find("position 1 (F0) written") == std::string::npos ||
                               log.text().find("order written") == std::string::npos);
       i++)
    Storage::tasks();
  port::nvs_set_write_fault(nullptr);
  EXPECT_EQ(iface.processRequest("write " + save), save + "\r\n");
  Storage::resetForTest();  // a restart brings back what the unit showed
  Unit again;
  EXPECT_EQ(again.presets.nameAt(1), "F0");
  EXPECT_TRUE(holds(element_text(again.presets, 1), next)) << element_text(again.presets, 1);
}

// Each list command that changes a record or the order: on a full disk its usual reply is followed by an error line
// (the unit shows the change and goes on writing it), on a disk with room by nothing; a refused command stays
// unanswered and says nothing of the disk.
TEST_F(TextWriteTest, AListCommandWhoseWriteFailsIsAnsweredWithAnError) {
  const std::string rename = "dwrite root\\presets:{\"index\":0,\"chunk\":-1,\"value\":\"" + name_area_hex("R") + "\"}";
  const std::string erase = "dwrite root\\presets:{\"index\":1,\"chunk\":-1,\"value\":\"" + name_area_hex("") + "\"}";
  const std::string record =
      "dwrite root\\ir_list:{\"index\":2,\"chunk\":0,\"value\":\"" + name_area_hex("room") + "\"}";
  const std::string swap = "dswap root\\presets:{\"index\":0,\"index2\":2}";
  const std::string move = "dmove root\\presets:{\"index\":2,\"index2\":3}";
  const std::string refused = "dswap root\\presets:{\"index\":0,\"index2\":9}";
  const struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {rename, "dwrite root\\presets:{\"index\":0,\"chunk\":-1}"},
      {erase, "dwrite root\\presets:{\"index\":1,\"chunk\":-1}"},
      {record, "dwrite root\\ir_list:{\"index\":2,\"chunk\":-1}"},
      {swap, swap},
      {move, move},
      {refused, ""},
  };
  port::nvs_set_write_fault(full_disk);
  for (bool full : {true, false}) {
    Storage::resetForTest();
    Unit u;
    u.presets.setElementAt(0, "A", std::vector<uint8_t>(4096, 'a').data());
    u.presets.setElementAt(1, "B", std::vector<uint8_t>(4096, 'b').data());
    ComInterface iface(&u.root);
    g_disk_full = full;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line + (full ? " on a full disk" : ""));
      const std::string error = full && !c.reply.empty() ? "\r\nerror list_not_stored\r\n" : "";
      // (A request of which no line added anything is answered with CR LF alone.)
      EXPECT_EQ(iface.processRequest(c.line), c.reply.empty() ? "\r\n" : c.reply + error);
    }
    EXPECT_EQ(u.presets.nameAt(3), "R");
    EXPECT_EQ(u.irs.nameAt(2), "room");
    g_disk_full = false;
  }
  port::nvs_set_write_fault(nullptr);
}

// A save under a name the list refuses (64 bytes, a control character, double quotes only), and a save without a
// name while no preset is selected, are answered with an error line as a save into a full list is, and logged once:
// nothing is stored and the selection stays. A name of 63 bytes saves, and so does one of 64 whose double quote the
// unit does not show.
TEST_F(TextWriteTest, ASaveUnderANameTheListRefusesIsAnsweredWithAnError) {
  Unit u;
  ComInterface iface(&u.root);
  const std::string refused = "error preset_name_refused\r\n";
  const struct Case {
    std::string name;  // as the JSON text holds it
    std::string error;
    std::string logged;
    std::string selected;  // the selection after it
  } cases[] = {
      {"", refused,
       "ERROR (NodePreset): Preset not saved: no name was given, and no preset is selected whose name it would take\n",
       ""},
      {"Kept", "", "", "Kept"},
      {std::string(64, 'n'), refused,
       "ERROR (NodePreset): Preset not saved: a name of 64 bytes is refused: a name holds at most 63 bytes\n", "Kept"},
      {"tab\\u0009here", refused,
       "ERROR (NodePreset): Preset not saved: a name of 8 bytes is refused: it holds a control character\n", "Kept"},
      {"\\\"\\\"", refused,
       "ERROR (NodePreset): Preset not saved: a name of 2 bytes is refused: it holds nothing but double quotes, "
       "which a name never shows\n",
       "Kept"},
      {std::string(63, 'n'), "", "", std::string(63, 'n')},
      {"\\\"" + std::string(63, 'q'), "", "", std::string(63, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string save = "root\\app\\preset:{\"value\":\"" + c.name + "\",\"save\":\"save\"}";
    EXPECT_EQ(iface.processRequest("write " + save), save + "\r\n" + c.error);
    EXPECT_EQ(u.preset.getValue(), c.selected);
    if (!c.error.empty()) {
      EXPECT_EQ(log.text(), c.logged);
    }
  }
  EXPECT_EQ(u.presets.getValueJSON(),
            "\"value\":[\"Kept\",\"" + std::string(63, 'n') + "\",\"" + std::string(63, 'q') + "\",\"\"]");
}

// A name sent with double quotes is the name the unit shows, without them, on every path: a save under `Plexi 4x12"`
// stores over "Plexi 4x12", a rename or a record under a name that shows as another position's is refused as taken,
// and a selection of it selects the preset or the response that shows it. No two positions show one name.
TEST_F(TextWriteTest, ANameSentWithDoubleQuotesIsTheNameTheUnitShows) {
  Unit u;
  ComInterface iface(&u.root);
  const auto save = [](const std::string& name) {
    return "write root\\app\\preset:{\"value\":\"" + name + "\",\"save\":\"save\"}";
  };
  const auto dwrite = [](const std::string& list, int index, int chunk, const std::string& name) {
    return "dwrite root\\" + list + ":{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(chunk) +
           ",\"value\":\"" + name_area_hex(name) + "\"}";
  };
  const auto status = [](const std::string& list, int index) {
    return "dwrite root\\" + list + ":{\"index\":" + std::to_string(index) + ",\"chunk\":-1}";
  };
  const std::string taken = "\r\nerror list_name_taken\r\n";
  const struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {save("Plexi 4x12"), save("Plexi 4x12").substr(6) + "\r\n"},
      {save("Lead"), save("Lead").substr(6) + "\r\n"},
      {"write root\\app\\chorus\\rate:{\"value\":3.3}", "root\\app\\chorus\\rate:{\"value\":3.3}\r\n"},
      {save("Plexi 4x12\\\""), save("Plexi 4x12\\\"").substr(6) + "\r\n"},
      {dwrite("presets", 1, -1, "Plexi 4x12\""), status("presets", 1) + taken},
      {dwrite("presets", 1, -1, "\""), status("presets", 1) + "\r\nerror list_name_refused\r\n"},
      {dwrite("presets", 0, -1, "Plexi 4x12\""), status("presets", 0)},
      {dwrite("ir_list", 0, 0, "hall\""), status("ir_list", 0) + taken},
      {"write root\\app\\ir:{\"value\":\"hall\\\"\"}", "root\\app\\ir:{\"value\":\"hall\\\"\"}\r\n"},
      {"write root\\app\\preset:{\"value\":\"Lead\"}", "root\\app\\preset:{\"value\":\"Lead\"}\r\n"},
      {"write root\\app\\preset:{\"value\":\"Plexi 4x12\\\"\"}",
       "root\\app\\preset:{\"value\":\"Plexi 4x12\\\"\"}\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(iface.processRequest(c.line), c.reply);
  }
  EXPECT_EQ(u.presets.getValueJSON(), R"("value":["Plexi 4x12","Lead","",""])");
  EXPECT_EQ(u.irs.getValueJSON(), R"("value":["","hall",""])");
  // The selections found what they named; the preset saved last under the name holds its sound.
  EXPECT_EQ(u.preset.getValue(), "Plexi 4x12");
  EXPECT_EQ(u.ir.getValue(), "hall");
  EXPECT_FLOAT_EQ(u.rate.getValue(), 3.3f);
  EXPECT_TRUE(
      log.contains("I (NodeList): Name Plexi 4x12\" for root\\presets position 0 taken as Plexi 4x12: a name "
                   "is shown without double quotes\n"))
      << log.text();
}

namespace {

// The unit's tree with an item of each kind whose text the unit bounds: a block with its folders and a module
// folder, the master folder with the preset colour and a controller's link.
struct ItemKindsUnit : Unit {
  NodeBlock block{&app, "delay", "Delay", 0x00ff00, "delay", "Delay", 0};
  NodeItem folder{&block, "tcfolder", "Tone and Character", "", "vfolder"};
  NodeItem modFolder{&block, "modfolder", "Modulation", "", "vfolder_tc"};
  NodeItem module{&modFolder, "rate", "Rate", "partempo", "module"};
  NodeItem master{&app, "output", "Master", "", "master"};
  NodeColor colour{&master, "color", "Preset Color", "00AA00"};
  NodeLink link{&master, "lnk", "Param", ""};
};

// The JSON text that gives `item` a value of `bytes` bytes in its own form (a link's path has its backslashes
// doubled there), and that value.
std::pair<std::string, std::string> text_of(NodeItem& item, size_t bytes) {
  if (item.isType("link")) {
    const std::string path = "root\\app\\" + std::string(bytes - 11, 'x');
    return {nlohmann::json(path).dump(), "root\\\\app\\\\" + std::string(bytes - 11, 'x')};
  }
  const std::string value(bytes, 'a');
  return {"\"" + value + "\"", value};
}

}  // namespace

// Each kind of item takes a text as long as the longest the unit itself puts there, with some room; a longer one
// (a byte longer, or 60,000 bytes) is refused as a routing grid cell is: the echo and an error line answer the
// write, a log line says why and the item takes its default. Every preset saved afterwards is stored whole.
TEST_F(TextWriteTest, ItemTextsLongerThanTheirKindTakeAreRefusedAndPresetsStillSave) {
  ItemKindsUnit u;
  ComInterface iface(&u.root);
  struct Row {
    NodeItem* item;
    size_t bound;
    std::string def;
  } rows[] = {
      {&u.app, NodeItem::kFolderTextMax, ""},
      {&u.block, NodeItem::kFolderTextMax, ""},
      {&u.folder, NodeItem::kFolderTextMax, ""},
      {&u.modFolder, NodeItem::kFolderTextMax, ""},
      {&u.module, NodeItem::kFolderTextMax, "partempo"},
      {&u.master, NodeItem::kFolderTextMax, ""},
      {&u.colour, NodeItem::kColorTextMax, "00AA00"},
      {&u.link, NodeItem::kLinkTextMax, ""},
  };
  const std::string save = "write root\\app\\preset:{\"value\":\"Kept\",\"save\":\"save\"}";
  for (const Row& row : rows) {
    const std::string path = row.item->getPath();
    SCOPED_TRACE(path);
    EXPECT_EQ(NodeItem::textMaxOf(row.item->getItemType()), row.bound);
    auto [atBound, value] = text_of(*row.item, row.bound);
    std::string write = path + ":{\"value\":" + atBound + "}";
    log.clear();
    EXPECT_EQ(iface.processRequest("write " + write), write + "\r\n");
    EXPECT_EQ(row.item->getValue(), value);
    EXPECT_EQ(log.text(), "");
    const bool saved = row.item != &u.app;  // a preset holds what follows its own node
    EXPECT_EQ(iface.processRequest(save), save.substr(6) + "\r\n");
    EXPECT_EQ(holds(element_text(u.presets, u.presets.indexOf("Kept")), path + ":{\"value\":" + atBound + "}"), saved);

    for (size_t bytes : {row.bound + 1, size_t{60000}}) {
      write = path + ":{\"value\":" + text_of(*row.item, bytes).first + "}";
      log.clear();
      EXPECT_EQ(iface.processRequest("write " + write), write + "\r\nerror value_refused\r\n") << bytes;
      EXPECT_EQ(row.item->getValue(), row.def) << bytes;
      EXPECT_EQ(log.text(), "ERROR (NodeItem): Invalid text at " + path + ", " + std::to_string(bytes) +
                                " bytes where " + std::to_string(row.bound) + " at most, left at its default\n");
      EXPECT_EQ(iface.processRequest(save), save.substr(6) + "\r\n") << bytes;
      EXPECT_EQ(holds(element_text(u.presets, u.presets.indexOf("Kept")),
                      path + ":{\"value\":" + nlohmann::json(row.def).dump() + "}"),
                saved)
          << bytes;
    }
  }
}
