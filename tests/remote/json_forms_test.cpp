// Command lines written as a JSON library writes them (spaces after colons and commas, around the braces, members in
// another order) do what the unit's own form does, judged by the state afterwards; a line the unit does not carry
// out is answered with an error line after its echo and logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/LoginPassword.h"
#include "remote/Security.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/Utils.h"

using qvtest::hex_of;
using qvtest::name_area_hex;
using remotetest::login_state;

namespace {

const char* kModes[] = {"one", "two", "three"};

// A unit in small: presets, a bank of small records (two chunks of 16 bytes), the preset selection, a rate, a text,
// an enum, and the system folder with the alias and the login password.
struct Unit {
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", 4096, 8, 64, false};
  NodeList bank{&root, "bank", "Bank", "pst_pst", 32, 6, 16, false};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeParList record{&app, "record", "Record", "", &bank};
  NodeFloat rate{&app, "rate", "Rate", 0.1f, 10.0f, 1.0f, "Hz", 0.5f, false};
  NodeItem label{&app, "label", "Label", "none", "string"};
  NodeEnum mode{&app, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "one"};
  NodeItem sys{&root, "sys", "System", "", "vfolder"};
  NodeItem alias{&sys, "alias", "Alias", "", "string"};
  NodeItem name{&sys, "_name", "Name", "unit", "string"};
};

class JsonFormsTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    unit = std::make_unique<Unit>();
    Security::initialize(&unit->sys);
    Storage::addItem(&unit->alias);
    iface = std::make_unique<ComInterface>(&unit->root);
    // The clock stands: a key derivation per password write would otherwise spend the request's time budget.
    iface->setClockForTest([] { return int64_t{1000}; });
  }
  void TearDown() override {
    iface.reset();
    Security::initializeWith(nullptr, "");
    Storage::resetForTest();
    delete Security::password;
    Security::password = nullptr;
    unit.reset();
  }
  std::string data(char fill) const { return hex_of(std::vector<uint8_t>(16, static_cast<uint8_t>(fill))); }
  std::unique_ptr<Unit> unit;
  std::unique_ptr<ComInterface> iface;
  LogCapture log;
};

using Members = std::vector<std::pair<std::string, std::string>>;  // name, value as JSON text

std::string join(Members members, const char* colon, const char* comma, bool reversed) {
  if (reversed) std::reverse(members.begin(), members.end());
  std::string text;
  for (const auto& [name, value] : members) {
    if (!text.empty()) text += comma;
    text += "\"" + name + "\"" + colon + value;
  }
  return text;
}

// The forms of one body: the unit's own first, then those a JSON library or a person writes.
const struct Form {
  const char* name;
  std::function<std::string(const Members&)> body;
} kForms[] = {
    {"own form", [](const Members& m) { return "{" + join(m, ":", ",", false) + "}"; }},
    {"spaces after colons and commas", [](const Members& m) { return "{" + join(m, ": ", ", ", false) + "}"; }},
    {"spaces around the braces", [](const Members& m) { return " { " + join(m, ":", ",", false) + " }  "; }},
    {"members in another order", [](const Members& m) { return "{" + join(m, ":", ",", true) + "}"; }},
    {"tabs and spaces, another order", [](const Members& m) { return "{\t" + join(m, " :\t", " , ", true) + "\t}"; }},
};

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace

// Each write in each form: the state afterwards is what the unit's own form gives, and no error line follows.
TEST_F(JsonFormsTest, WritesInEveryFormDoWhatTheOwnFormDoes) {
  Unit& u = *unit;
  u.rate.setValue(1);
  u.preset.setValue(std::string("A") + NodePreset::kSaveMarker);
  u.rate.setValue(2);
  u.preset.setValue(std::string("B") + NodePreset::kSaveMarker);
  ASSERT_EQ(u.presets.indexOf("A"), 0);
  ASSERT_EQ(u.presets.indexOf("B"), 1);

  struct Line {
    std::string head;  // command word and path
    Members members;
  };
  const struct Row {
    const char* what;
    std::function<void(int)> before;
    std::function<std::vector<Line>(int)> lines;
    std::function<void(int)> after;
  } rows[] = {
      {"preset save", [&](int) { u.rate.setValue(3.5f); },
       [](int f) {
         return std::vector<Line>{
             {"write root\\app\\preset", {{"value", quoted("Sp" + std::to_string(f))}, {"save", quoted("save")}}}};
       },
       [&](int f) {
         const std::string name = "Sp" + std::to_string(f);
         EXPECT_EQ(u.preset.getValue(), name);
         int at = u.presets.indexOf(name);
         ASSERT_GE(at, 0);
         const char* text = reinterpret_cast<const char*>(u.presets.dataAt(at));
         EXPECT_NE(std::string(text).find("root\\app\\rate:{\"value\":3.500000}"), std::string::npos) << text;
       }},
      {"preset selection", [&](int) { u.preset.setValue("A"); },
       [](int) {
         return std::vector<Line>{{"write root\\app\\preset", {{"value", quoted("B")}}}};
       },
       [&](int) {
         EXPECT_EQ(u.preset.getValue(), "B");
         EXPECT_FLOAT_EQ(u.rate.getValue(), 2.0f);
       }},
      {"password", [](int) {},
       [](int f) {
         return std::vector<Line>{{"write root\\sys\\pwd", {{"value", quoted("secret" + std::to_string(f))}}}};
       },
       [&](int f) {
         std::string salt, key;
         ASSERT_TRUE(Security::parseRecord(Security::password->toString(), &salt, &key));
         EXPECT_EQ(Security::loginKey("secret" + std::to_string(f), salt), key);
         // A client without the password is refused.
         ComInterface other(&u.root);
         std::string reply = other.processRequest("write root\\sys\\alias:{\"value\":\"intruder\"}");
         EXPECT_EQ(login_state(reply), 'n');
         EXPECT_NE(u.alias.getValue(), "intruder");
         Security::password->setValue("");
       }},
      {"alias", [](int) {},
       [](int f) {
         return std::vector<Line>{{"write root\\sys\\alias", {{"value", quoted("stage " + std::to_string(f))}}}};
       },
       [&](int f) { EXPECT_EQ(u.alias.getValue(), "stage " + std::to_string(f)); }},
      {"text", [](int) {},
       [](int f) {
         return std::vector<Line>{{"write root\\app\\label", {{"value", quoted("Caf\\u00e9 " + std::to_string(f))}}}};
       },
       [&](int f) { EXPECT_EQ(u.label.getValue(), "Caf\xc3\xa9 " + std::to_string(f)); }},
      {"enum", [&](int) { u.mode.setValue("one"); },
       [](int) {
         return std::vector<Line>{{"write root\\app\\mode", {{"value", quoted("three")}}}};
       },
       [&](int) { EXPECT_EQ(u.mode.getValue(), "three"); }},
      {"number", [&](int) { u.rate.setValue(1); },
       [](int) {
         return std::vector<Line>{{"write root\\app\\rate", {{"value", "4.25"}}}};
       },
       [&](int) { EXPECT_FLOAT_EQ(u.rate.getValue(), 4.25f); }},
      {"dwrite delete", [&](int) { u.bank.setElementAt(1, "gone", std::vector<uint8_t>(32, 1).data()); },
       [](int) {
         return std::vector<Line>{
             {"dwrite root\\bank", {{"index", "1"}, {"chunk", "-1"}, {"value", quoted(name_area_hex(""))}}}};
       },
       [&](int) { EXPECT_EQ(u.bank.nameAt(1), ""); }},
      {"dwrite rename", [&](int) { u.bank.setElementAt(2, "old", std::vector<uint8_t>(32, 2).data()); },
       [](int f) {
         return std::vector<Line>{
             {"dwrite root\\bank",
              {{"index", "2"}, {"chunk", "-1"}, {"value", quoted(name_area_hex("new " + std::to_string(f)))}}}};
       },
       [&](int f) { EXPECT_EQ(u.bank.nameAt(2), "new " + std::to_string(f)); }},
      {"whole transfer", [](int) {},
       [&](int f) {
         const std::string name = quoted(name_area_hex("sent " + std::to_string(f)));
         return std::vector<Line>{
             {"dwrite root\\bank", {{"index", "3"}, {"chunk", "0"}, {"value", name}}},
             {"dwrite root\\bank", {{"index", "3"}, {"chunk", "1"}, {"value", quoted(data(static_cast<char>(f)))}}},
             {"dwrite root\\bank", {{"index", "3"}, {"chunk", "2"}, {"value", quoted(data('z'))}}},
         };
       },
       [&](int f) {
         EXPECT_EQ(u.bank.nameAt(3), "sent " + std::to_string(f));
         ASSERT_NE(u.bank.dataAt(3), nullptr);
         EXPECT_EQ(hex_of(u.bank.dataAt(3), 32), data(static_cast<char>(f)) + data('z'));
       }},
      {"dswap",
       [&](int f) {
         if (f > 0) return;
         u.bank.setElementAt(4, "four", std::vector<uint8_t>(32, 4).data());
         u.bank.setElementAt(5, "five", std::vector<uint8_t>(32, 5).data());
       },
       [](int) {
         return std::vector<Line>{{"dswap root\\bank", {{"index", "4"}, {"index2", "5"}}}};
       },
       [&](int f) {  // each form swaps the two back
         EXPECT_EQ(u.bank.nameAt(4), f % 2 == 0 ? "five" : "four");
         EXPECT_EQ(u.bank.nameAt(5), f % 2 == 0 ? "four" : "five");
       }},
  };
  for (const Row& row : rows) {
    for (int f = 0; f < static_cast<int>(std::size(kForms)); f++) {
      SCOPED_TRACE(std::string(row.what) + ", " + kForms[f].name);
      row.before(f);
      for (const Line& line : row.lines(f)) {
        const std::string argument = line.head + ":" + kForms[f].body(line.members);
        std::string reply = iface->processRequest(argument);
        EXPECT_EQ(reply.find("error "), std::string::npos) << argument << "\n" << reply;
        // A write is echoed as sent, a swap answered with its line as sent.
        if (line.head.rfind("write ", 0) == 0) {
          EXPECT_EQ(reply, argument.substr(6) + "\r\n");
        }
        if (line.head.rfind("dswap ", 0) == 0) {
          EXPECT_EQ(reply, argument);
        }
      }
      row.after(f);
    }
  }
}

// A read written with spaces gives the chunk its own form gives; the reply keeps the unit's own form.
TEST_F(JsonFormsTest, AReadInEveryFormGivesTheChunk) {
  unit->bank.setElementAt(0, "held", std::vector<uint8_t>(32, 7).data());
  const std::string own = iface->processRequest("dread root\\bank:{\"index\":0,\"chunk\":2}");
  ASSERT_EQ(own, "dread root\\bank:{\"index\":0,\"chunk\":2,\"value\":\"" + data(7) + "\"}");
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(iface->processRequest("dread root\\bank:" + form.body({{"index", "0"}, {"chunk", "2"}})), own);
  }
}

// Lines that the unit does not carry out: the echo, then an error line naming why, a log line, and nothing changed.
// Lines that the unit takes as its rules say (a number node given no number takes its default, the value a node
// already holds, a text with a bare double quote as older clients and stored presets write it) have no error line.
TEST_F(JsonFormsTest, LinesNotCarriedOutAreAnsweredWithAnErrorLine) {
  Unit& u = *unit;
  // A stored preset one of whose lines its node refuses: its recall is taken (the writer asked for the recall).
  u.preset.setPresetAt(5, "Odd", "root\\app\\mode:{\"value\":\"four\"}\r\nroot\\app\\rate:{\"value\":5}");
  ASSERT_EQ(u.presets.indexOf("Odd"), 5);
  const struct Row {
    std::string line;
    std::string error;   // "" for none
    std::string logged;  // a part of the log line
    std::function<bool()> holds;
  } rows[] = {
      {"write root\\app\\label:{\"value\" \"x\"}", "line_not_read", "neither JSON nor the unit's own form",
       [&] { return u.label.getValue() == "none"; }},
      {"write root\\app\\label:{ \"value\": \"Greenback 12\"\" }", "line_not_read",
       "own form (path root\\app\\label)\n", [&] { return u.label.getValue() == "none"; }},
      // A secret in a body not read is not logged.
      {"write root\\sys\\pwd:{\"value\" \"hidden\"}", "line_not_read", "(path root\\sys\\pwd)\n",
       [] { return Security::password->toString().empty(); }},
      {"write root\\app\\label", "line_not_read", "write line not carried out",
       [&] { return u.label.getValue() == "none"; }},
      {"write root\\app\\nowhere:{\"value\": 1}", "node_not_found", "root\\app\\nowhere names no node",
       [] { return true; }},
      // A save asked of a path that names no node: the path is what is wrong, not the body.
      {"write root\\app\\presets:{\"value\":\"Q\",\"save\":\"save\"}", "node_not_found",
       "root\\app\\presets names no node\n", [&] { return u.presets.indexOf("Q") < 0; }},
      {"write root\\sys\\_name:{\"value\":\"x\"}", "node_read_only", "root\\sys\\_name is read-only",
       [] { return true; }},
      {"write root\\app\\mode:{\"value\": \"four\"}", "value_refused",
       "root\\app\\mode not carried out: the value is none", [&] { return u.mode.getValue() == "one"; }},
      {"write root\\app\\mode:{\"value\":\"ONE\"}", "value_refused", "none of its options",
       [&] { return u.mode.getValue() == "one"; }},
      {"write root\\app\\rate:{\"value\": 11}", "value_refused", "root\\app\\rate not carried out: the number is out",
       [&] { return u.rate.getValue() == 1.0f; }},
      {"write root\\app\\rate:{\"value\":1e39}", "value_refused", "the number is not finite",
       [&] { return u.rate.getValue() == 1.0f; }},
      {"write root\\app\\label:{\"value\": abc}", "value_refused", "the value is no text in double quotes",
       [&] { return u.label.getValue() == "none"; }},
      {"write root\\app\\label:{\"value\":abc}", "value_refused", "the value is no text in double quotes",
       [&] { return u.label.getValue() == "none"; }},
      {"write root\\app\\label:{\"value\": 12}", "value_refused", "the value is no text in double quotes",
       [&] { return u.label.getValue() == "none"; }},
      {"write root\\sys\\alias:{\"value\": \"" + std::string(64, 'a') + "\"}", "value_refused",
       "longer than the unit stores", [&] { return u.alias.getValue() == ""; }},
      {"write root\\sys\\alias:{\"value\":\"a\x01\"}", "value_refused", "control character",
       [&] { return u.alias.getValue() == ""; }},
      {"dwrite root\\bank:{\"index\" 1}", "line_not_read", "dwrite line not carried out",
       [&] { return u.bank.nameAt(1) == ""; }},
      {"dswap root\\bank:[0, 1]", "line_not_read", "dswap line not carried out", [] { return true; }},
      // A selection of a list takes a name in quotes that the list holds.
      {"write root\\app\\record:{\"value\": 3}", "value_refused", "the value is no text in double quotes",
       [&] { return u.record.getValue() == ""; }},
      {"write root\\app\\record:{\"value\":\"nothing\"}", "value_refused", "Value 'nothing' not found in list",
       [&] { return u.record.getValue() == ""; }},
      {"write root\\app\\preset:{\"value\": 3}", "value_refused", "the value is no text in double quotes",
       [&] { return u.preset.getValue() == ""; }},
      // A transfer line read whole that its list cannot carry out: the status line is an earlier one's.
      {"dwrite root\\bank:{\"index\": 9, \"chunk\": -1, \"value\": \"" + name_area_hex("far") + "\"}",
       "request_refused", "dwrite line not carried out: no request root\\bank can take",
       [&] { return u.bank.writeStatusJSON() == "root\\bank:{\"index\":-1,\"chunk\":-1}"; }},
      {"dwrite root\\bank:{\"index\":1,\"chunk\":-1,\"value\":\"00\"}", "request_refused",
       "dwrite line not carried out", [&] { return u.bank.nameAt(1) == ""; }},
      {"dwrite root\\bank:{\"index\":1,\"chunk\":1,\"value\":\"zz\"}", "request_refused", "dwrite line not carried out",
       [&] { return u.bank.nameAt(1) == ""; }},
      // Taken: no error line, no log line.
      {"write root\\app\\preset:{\"value\": \"Odd\"}", "", "",
       [&] { return u.preset.getValue() == "Odd" && u.rate.getValue() == 5.0f && u.mode.getValue() == "one"; }},
      {"write root\\app\\mode:{\"value\": \"one\"}", "", "", [&] { return u.mode.getValue() == "one"; }},
      {"write root\\app\\rate:{\"value\": \"abc\"}", "", "", [&] { return u.rate.getValue() == 1.0f; }},
      {"write root\\app\\label:{\"value\":\"Greenback 12\"\"}", "", "",
       [&] { return u.label.getValue() == "Greenback 12\""; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    u.rate.setValue(1);
    log.clear();
    std::string reply = iface->processRequest(row.line);
    const std::string error = row.error.empty() ? "" : "error " + row.error + "\r\n";
    if (row.line.rfind("write ", 0) == 0) {
      EXPECT_EQ(reply, row.line.substr(6) + "\r\n" + error);
    } else {
      EXPECT_EQ(reply.substr(std::min(reply.size(), reply.find("\r\n") + 2)), error) << reply;
    }
    EXPECT_TRUE(row.holds());
    EXPECT_EQ(log.text().find("hidden"), std::string::npos);
    if (row.logged.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(row.logged), std::string::npos) << log.text();
    }
  }
}

// A body is read by its members: a member the command does not define, one named twice, a save of another value
// or a body that does not close is answered with line_not_read and changes nothing, the password first; a name
// that holds the save member's bytes is a name, never a save. Judged by what is stored afterwards.
TEST_F(JsonFormsTest, ABodyIsReadByItsMembers) {
  Unit& u = *unit;
  u.rate.setValue(3);
  u.preset.setValue(std::string("Q") + NodePreset::kSaveMarker);
  ASSERT_EQ(u.presets.indexOf("Q"), 0);
  const std::string stored = reinterpret_cast<const char*>(u.presets.dataAt(0));
  ASSERT_NE(stored.find("root\\app\\rate:{\"value\":3.000000}"), std::string::npos) << stored;
  u.bank.setElementAt(1, "one", std::vector<uint8_t>(32, 1).data());
  u.bank.setElementAt(2, "two", std::vector<uint8_t>(32, 2).data());
  auto nothing_saved = [&] {
    for (int i = 1; i < u.presets.getElementCount(); i++) {
      if (!u.presets.nameAt(i).empty()) return false;
    }
    return std::string(reinterpret_cast<const char*>(u.presets.dataAt(0))) == stored;
  };
  // The state each refused line must leave: Q selected and stored as it was, the rate at 3, no password, the
  // alias and the label as they were, the bank's records where they were.
  auto unchanged = [&] {
    return nothing_saved() && u.preset.getValue() == "Q" && u.rate.getValue() == 3.0f &&
           Security::password->toString().empty() && u.alias.getValue() == "" && u.label.getValue() == "none" &&
           u.bank.nameAt(1) == "one" && u.bank.nameAt(2) == "two";
  };
  const std::string hex_name = quoted(name_area_hex("other"));
  const struct Row {
    std::string line;
    std::string error;  // "" for none
    std::function<bool()> holds;
  } rows[] = {
      // One more member after the value, and before it, as json.dumps writes a dict with one more key.
      {"write root\\sys\\pwd:{\"value\": \"secret\", \"user\": \"me\"}", "line_not_read", unchanged},
      {"write root\\sys\\pwd:{\"user\": \"me\", \"value\": \"secret\"}", "line_not_read", unchanged},
      {"write root\\sys\\pwd:{\"value\":\"secret\",\"user\":\"me\"}", "line_not_read", unchanged},
      {"write root\\sys\\alias:{\"value\": \"home\", \"band\": \"5GHz\"}", "line_not_read", unchanged},
      {"write root\\sys\\alias:{\"band\": \"5GHz\", \"value\": \"home\"}", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\": \"Sp9\", \"id\": 7, \"save\": \"save\"}", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"id\": 7, \"value\": \"Sp9\", \"save\": \"save\"}", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\":\"Sp9\",\"id\":7,\"save\":\"save\"}", "line_not_read", unchanged},
      // A member twice.
      {"write root\\sys\\alias:{\"value\":\"a\",\"value\":\"b\"}", "line_not_read", unchanged},
      {"write root\\sys\\pwd:{\"value\":\"a\",\"value\":\"b\"}", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\":\"Sp9\",\"save\":\"save\",\"save\":\"save\"}", "line_not_read", unchanged},
      // A save is the member "save" of the value "save", on a preset selection only.
      {"write root\\app\\preset:{\"value\":\"Sp9\",\"save\":\"yes\"}", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\":\"Sp9\",\"Save\":\"save\"}", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\":\"Q\",\"save\":true}", "line_not_read", unchanged},
      {"write root\\app\\label:{\"value\":\"x\",\"save\":\"save\"}", "line_not_read", unchanged},
      // Bodies that do not close, as a Tab typed inside one cuts it.
      {"write root\\app\\rate:{\"value\":", "line_not_read", unchanged},
      {"write root\\app\\rate:{\"value\": 7", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\":\"Foo7\"", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\":\"Q\",\"save\":\"save\"", "line_not_read", unchanged},
      {"write root\\sys\\pwd:{\"value\":\"secret\"", "line_not_read", unchanged},
      {"write root\\sys\\alias:{\"value\":\"home\"}}", "line_not_read", unchanged},
      // The list commands' bodies alike.
      {"dwrite root\\bank:{\"index\":1,\"chunk\":-1,\"value\":" + hex_name + ",\"index\":2}", "line_not_read",
       unchanged},
      {"dwrite root\\bank:{\"index\":1,\"chunk\":-1,\"value\":" + hex_name + ",\"name\":\"x\"}", "line_not_read",
       unchanged},
      {"dwrite root\\bank:{\"index\":1,\"chunk\":-1,\"value\":" + hex_name, "line_not_read", unchanged},
      {"dswap root\\bank:{\"index\":1,\"index2\":2,\"index\":2}", "line_not_read", unchanged},
      {"dmove root\\bank:{\"index\":1,\"index2\":2,\"to\":0}", "line_not_read", unchanged},
      // The unit's own form, which JSON does not read (a bare double quote in the text): a quote followed by what
      // would be another member makes it no own form either, the password's line first.
      {"write root\\sys\\pwd:{\"value\":\"secret 12\"\",\"user\":\"me\"}", "line_not_read", unchanged},
      {"write root\\sys\\pwd:{\"value\":\"secret\\\"\"\",\"user\":\"me\"}", "line_not_read", unchanged},
      {"write root\\sys\\alias:{\"value\":\"home\"\",\"user\":\"me\"}", "line_not_read", unchanged},
      {"write root\\app\\preset:{\"value\":\"Q\"\",\"user\":\"me\",\"save\":\"save\"}", "line_not_read", unchanged},
      // Those bytes escaped, as JSON writes them, are a password's text like any other: no member "user".
      {"write root\\sys\\pwd:{\"value\":\"secret\\\",\\\"user\\\":\\\"me\"}", "",
       [] {
         std::string salt, key;
         return Security::parseRecord(Security::password->toString(), &salt, &key) &&
                Security::loginKey("secret\",\"user\":\"me", salt) == key;
       }},
      // A selection whose name, as JSON reads it, holds the save member's bytes selects that name (none bears it):
      // Q is not saved over.
      {"write root\\app\\preset:{\"value\":\"Q\\\",\\\"save\\\":\\\"save\"}", "",
       [&] { return nothing_saved() && u.preset.getValue() == "" && u.rate.getValue() == 3.0f; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Each row starts from the same state, whatever a row before it did.
    Security::password->setValue("");
    u.alias.setValue("");
    u.label.setValue("none");
    for (int i = 1; i < u.presets.getElementCount(); i++) u.presets.deleteAt(i);
    u.preset.setPresetAt(0, "Q", stored.c_str());
    u.bank.setElementAt(1, "one", std::vector<uint8_t>(32, 1).data());
    u.bank.setElementAt(2, "two", std::vector<uint8_t>(32, 2).data());
    u.preset.setValue("Q");
    u.rate.setValue(3);
    log.clear();
    std::string reply = iface->processRequest(row.line);
    const std::string error = row.error.empty() ? "" : "error " + row.error + "\r\n";
    if (row.line.rfind("write ", 0) == 0) {
      EXPECT_EQ(reply, row.line.substr(6) + "\r\n" + error);
    } else {
      EXPECT_NE(reply.find(error), std::string::npos) << reply;
    }
    EXPECT_TRUE(row.holds());
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
    if (!row.error.empty()) {
      EXPECT_NE(log.text().find("not carried out"), std::string::npos) << log.text();
    }
  }
}

// The unit's own forms of a save and of a write with no value, as stored presets and older clients write them.
TEST_F(JsonFormsTest, TheOwnFormsOfASaveAndAnEmptyValueAreTaken) {
  Unit& u = *unit;
  u.rate.setValue(3);
  const struct Row {
    std::string line;
    std::function<bool()> holds;
  } rows[] = {
      {"write root\\app\\preset:{\"value\":\"Lead\",\"save\":\"save\"}",
       [&] { return u.presets.indexOf("Lead") == 0 && u.preset.getValue() == "Lead"; }},
      {"write root\\app\\preset:{\"value\":\"Plexi 4x12\"\",\"save\":\"save\"}",
       [&] { return u.presets.indexOf("Plexi 4x12") == 1 && u.preset.getValue() == "Plexi 4x12"; }},
      {"write root\\app\\preset:{\"value\":\"Lead\"}", [&] { return u.preset.getValue() == "Lead"; }},
      {"write root\\app\\rate:{\"value\":}", [&] { return u.rate.getValue() == 1.0f; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::string reply = iface->processRequest(row.line);
    EXPECT_EQ(reply, row.line.substr(6) + "\r\n");
    EXPECT_TRUE(row.holds());
  }
}

// A line not read is logged by its path alone, wherever the path ends: a blank, a '{' or a ':'.
TEST_F(JsonFormsTest, ALineNotReadIsLoggedByItsPathAlone) {
  const struct Row {
    std::string line;
    std::string path;
  } rows[] = {
      {"write root\\sys\\pwd s3cret", "(path root\\sys\\pwd)\n"},
      {"write root\\sys\\wifi\\password s3cret", "(path root\\sys\\wifi\\password)\n"},
      {"write root\\sys\\pwd{\"value\":\"s3cret\"}", "(path root\\sys\\pwd)\n"},
      {"write root\\sys\\pwd s3cret:{\"value\" \"x\"}", "(path root\\sys\\pwd)\n"},
      {"write root\\sys\\pwd:s3cret", "(path root\\sys\\pwd)\n"},
      {"dwrite root\\bank s3cret", "(path root\\bank)\n"},
      // A body read whole after a path that holds a blank: the line is refused for its path, which is logged only
      // up to the blank.
      {"write root\\sys\\alias s3cretW:{\"value\":\"x\"}", "(path root\\sys\\alias)\n"},
      {"write root\\sys\\alias s3cretW:{ \"value\": \"x\" }", "(path root\\sys\\alias)\n"},
      {"write root\\sys\\alias s3cretW:{\"value\":x}", "(path root\\sys\\alias)\n"},
      {"write root\\sys\\pwd s3cretW:{\"value\":\"x\"}", "(path root\\sys\\pwd)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    log.clear();
    const std::string reply = iface->processRequest(row.line);
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
    if (row.line.rfind("write ", 0) == 0) {
      EXPECT_NE(log.text().find(row.path), std::string::npos) << log.text();
      EXPECT_EQ(reply, row.line.substr(6) + "\r\nerror line_not_read\r\n");
    }
    EXPECT_TRUE(Security::password->toString().empty());
    EXPECT_EQ(unit->alias.getValue(), "");
  }
}

// A number node given no number takes its default and the echo alone answers: a body with no value member, an
// object or an array as the value, as a number in quotes does.
TEST_F(JsonFormsTest, ANumberNodeGivenNoNumberTakesItsDefault) {
  const std::string bodies[] = {"{}",
                                "{ }",
                                "{\"value\":{\"hz\":4}}",
                                "{\"value\": {\"hz\": 4}}",
                                "{\"value\":[4]}",
                                "{\"value\": [4, 5]}",
                                "{\"value\":\"4\"}",
                                "{\"value\":true}",
                                "{\"value\":null}",
                                "{\"value\":}"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    unit->rate.setValue(3);
    log.clear();
    const std::string line = "write root\\app\\rate:" + body;
    EXPECT_EQ(iface->processRequest(line), line.substr(6) + "\r\n");
    EXPECT_FLOAT_EQ(unit->rate.getValue(), 1.0f);
    EXPECT_EQ(log.text(), "");
  }
}
