// Text that is not UTF-8 never gets into the tree: the check itself against a standard JSON reader, and every way
// a text reaches a node (the value line, the setters the pages use, list names and renames, the routing grid,
// stored files), with the JSON of the tree staying readable.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodeRouter.h"
#include "zuro/Storage.h"
#include "zuro/Utils.h"

namespace {

// Malformed forms: stray bytes, a lead byte without its continuation, a lone continuation, truncated sequences at
// the end and in the middle, overlong forms (of '/', U+007F, U+07FF, U+FFFF), UTF-16 surrogates, above U+10FFFF.
const std::string kBad[] = {
    "bad\xff\xfe",
    "\xc3\x28",
    "\x80",
    "a\xbf z",
    "\xe2\x82",
    "x\xf0\x9f\x8e",
    "\xe2\x82 end",
    "\xc0\xaf",
    "\xc1\xbf",
    "\xe0\x80\xaf",
    "\xe0\x9f\xbf",
    "\xf0\x80\x80\xaf",
    "\xf0\x8f\xbf\xbf",
    "\xed\xa0\x80",
    "\xed\xbf\xbf",
    "\xed\xa0\xbd\xed\xb8\x80",
    "\xf4\x90\x80\x80",
    "\xf5\x80\x80\x80",
    "\xf8\x88\x80\x80\x80",
    "\xfe",
};
// Accented and multi-byte text, and the ends of each range.
const std::string kGood[] = {
    "Caf\xc3\xa9",      "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9",
    "\xe2\x82\xac 5",   "\xf0\x9f\x8e\xb8 Lead",
    "\xc2\x80",         "\xdf\xbf",
    "\xe0\xa0\x80",     "\xed\x9f\xbf",
    "\xee\x80\x80",     "\xef\xbf\xbf",
    "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
    "plain ASCII ~",
};

// What a strict JSON reader says of the text as a string value.
bool json_reader_accepts(const std::string& text) {
  return !nlohmann::json::parse("\"" + text + "\"", nullptr, false).is_discarded();
}

// The whole-line check a client makes: every line's body is JSON.
void expect_lines_are_json(const std::string& lines) {
  size_t start = 0;
  while (start <= lines.size()) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    size_t open = line.find(":{");
    ASSERT_NE(open, std::string::npos) << line;
    EXPECT_FALSE(nlohmann::json::parse(line.substr(open + 1), nullptr, false).is_discarded()) << line;
    start = end + 2;
  }
}

class Utf8TextTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }
};

}  // namespace

TEST(Utf8Check, AgreesWithAStandardJsonReader) {
  for (const std::string& text : kBad) {
    EXPECT_FALSE(valid_utf8(text)) << text;
    EXPECT_FALSE(json_reader_accepts(text)) << text;
  }
  for (const std::string& text : kGood) {
    EXPECT_TRUE(valid_utf8(text)) << text;
    EXPECT_TRUE(json_reader_accepts(text)) << text;
  }
  // Every text of one and two bytes, and every three-byte text around the lead and continuation ranges.
  auto agree = [](const std::string& text) {
    if (valid_utf8(text) != json_reader_accepts(text)) {
      std::string hex;
      for (unsigned char c : text) hex += " " + std::to_string(c);
      ADD_FAILURE() << "disagree on the bytes" << hex;
      return false;
    }
    return true;
  };
  for (int a = 0x20; a < 0x100; a++) {
    if (a == '"' || a == '\\') continue;
    if (!agree(std::string(1, static_cast<char>(a)))) return;
    for (int b = 0x20; b < 0x100; b++) {
      if (b == '"' || b == '\\') continue;
      if (!agree({static_cast<char>(a), static_cast<char>(b)})) return;
    }
  }
  for (int a = 0xc0; a < 0x100; a++) {
    for (int b = 0x7e; b < 0xc2; b++) {
      for (int c = 0x7e; c < 0xc2; c++) {
        if (!agree({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)})) return;
      }
    }
  }
  for (int a : {0xf0, 0xf1, 0xf4, 0xf5}) {
    for (int b = 0x7e; b < 0xc2; b++) {
      for (int c : {0x7f, 0x80, 0xbf, 0xc0}) {
        for (int d : {0x7f, 0x80, 0xbf, 0xc0}) {
          if (!agree({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)})) return;
        }
      }
    }
  }
}

// A value line (the protocol's write, a preset's line) and the setter the keyboard uses both refuse the text; valid
// accented text, raw or written as a \u escape, is taken.
TEST(Utf8Text, TextNodesRefuseItFromEveryWriter) {
  TestFolder root(nullptr, "root");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  NodePassword secret(&root, "pass", "Password", "", "password");
  for (const std::string& text : kBad) {
    EXPECT_FALSE(root.parseJSON("root\\alias:{\"value\":\"" + text + "\"}")) << text;
    EXPECT_FALSE(alias.setValue(text)) << text;
    EXPECT_FALSE(secret.setValue(text)) << text;
  }
  EXPECT_EQ(alias.getValue(), "unit");
  EXPECT_EQ(secret.toString(), "");
  expect_lines_are_json(root.getJSON(DESC_FULL, true));
  for (const std::string& text : kGood) {
    alias.setValue("");
    EXPECT_TRUE(root.parseJSON("root\\alias:{\"value\":" + nlohmann::json(text).dump() + "}")) << text;
    EXPECT_EQ(alias.getValue(), text);
    EXPECT_TRUE(alias.setValue(text + "!")) << text;
  }
  EXPECT_TRUE(root.parseJSON("root\\alias:{\"value\":\"Caf\\u00e9 \\ud83c\\udfb8\"}"));
  EXPECT_EQ(alias.getValue(), "Caf\xc3\xa9 \xf0\x9f\x8e\xb8");
}

TEST_F(Utf8TextTest, ListNamesAndRenamesRefuseIt) {
  TestFolder root(nullptr, "root");
  NodeList presets(&root, "presets", "Presets", "pst_pst", 256, 3, 64, false);
  std::vector<uint8_t> data(256, 7);
  presets.setElementAt(0, "Clean", data.data());
  for (const std::string& name : kBad) {
    presets.setElementAt(1, name, data.data());
    EXPECT_TRUE(presets.emptyAt(1)) << name;
    presets.setNameAt(0, name);
    EXPECT_EQ(presets.nameAt(0), "Clean") << name;
    // The transfer command's rename (chunk -1 carries the name area).
    presets.parseWriteJSON("root\\presets:{\"index\":0,\"chunk\":-1,\"value\":\"" + qvtest::name_area_hex(name) +
                           "\"}");
    EXPECT_EQ(presets.nameAt(0), "Clean") << name;
  }
  expect_lines_are_json(root.getJSON(DESC_FULL, true));
  presets.parseWriteJSON("root\\presets:{\"index\":0,\"chunk\":-1,\"value\":\"" + qvtest::name_area_hex("Caf\xc3\xa9") +
                         "\"}");
  EXPECT_EQ(presets.nameAt(0), "Caf\xc3\xa9");
  presets.setElementAt(1, "\xf0\x9f\x8e\xb8 Lead", data.data());
  EXPECT_EQ(presets.nameAt(1), "\xf0\x9f\x8e\xb8 Lead");
}

TEST(Utf8Text, RoutingGridRefusesIt) {
  LogCapture log;
  TestFolder root(nullptr, "root");
  NodeRouter grid(&root, "router", "router", 1, 3);
  const std::string before = grid.toString();
  for (const std::string& text : kBad) {
    EXPECT_FALSE(root.parseJSON("root\\router:{\"value\":[[\"A\",\"s\",\"" + text + "\",\"p\",\"B\"]]}")) << text;
    EXPECT_EQ(grid.toString(), before) << text;
  }
  expect_lines_are_json(root.getJSON(DESC_FULL, true));
  EXPECT_TRUE(root.parseJSON("root\\router:{\"value\":[[\"A\",\"s\",\"Caf\xc3\xa9\",\"p\",\"B\"]]}"));
}

// Files written before such texts were refused: a text item and a selection keep their defaults, a list element
// keeps its data under its name with the stray bytes shown as '?'.
TEST_F(Utf8TextTest, StoredTextsThatAreNotUtf8) {
  const std::string folder = data.file("home/storage");
  auto write_file = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  std::string slotFile;
  {
    TestFolder root(nullptr, "root");
    NodeList presets(&root, "presets", "Presets", "pst_pst", 256, 3, 64, false);
    presets.setElementAt(1, "Marker", std::vector<uint8_t>(256, 9).data());
    // The slot's file is the one whose record starts with the name.
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    while (dirent* entry = readdir(dir)) {
      std::ifstream in(folder + "/" + entry->d_name, std::ios::binary);
      std::string head(7, '\0');
      if (in.read(head.data(), 7) && head == std::string("Marker\0", 7)) slotFile = folder + "/" + entry->d_name;
    }
    closedir(dir);
  }
  ASSERT_FALSE(slotFile.empty());
  std::string record = qvtest::read_text(slotFile);
  ASSERT_EQ(record.size(), 128u + 256u);
  record.replace(0, 12, std::string("bad\xff\xfe\xc3(\xe2\x82\xac!\0", 12));
  write_file(slotFile, record);

  Storage::resetForTest();
  TestFolder root(nullptr, "root");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  alias.createId();
  NodeList presets(&root, "presets", "Presets", "pst_pst", 256, 3, 64, false);
  NodeParList selected(&root, "sel", "Selected", "", &presets);
  selected.createId();
  write_file(folder + "/" + alias.getStorageId(), std::string("bad\xff\xfe\0", 6));
  write_file(folder + "/" + selected.getStorageId(), std::string("\xc3(\0", 3));
  EXPECT_FALSE(Storage::addItem(&alias));
  EXPECT_FALSE(Storage::addItem(&selected));
  EXPECT_EQ(alias.getValue(), "unit");
  EXPECT_EQ(selected.getValue(), "");
  EXPECT_EQ(presets.nameAt(1), std::string("bad???") + "(\xe2\x82\xac!");
  ASSERT_NE(presets.dataAt(1), nullptr);
  EXPECT_EQ(presets.dataAt(1)[255], 9);
  expect_lines_are_json(root.getJSON(DESC_FULL, true));
}
