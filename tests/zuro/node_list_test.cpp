// Stored lists: slot files and the index table, element operations, and the transfer commands with their
// refusals (hostile gzip images, chunks out of turn, malformed requests).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/Storage.h"

namespace {

std::vector<std::pair<int, int>> g_data_changes;
void record_data_change(Node*, int position) {
  g_data_changes.push_back({-1, position});
}

using qvtest::gzip_of;
using qvtest::hex_of;

std::vector<uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> gunzip(const std::vector<uint8_t>& image, size_t limit) {
  z_stream s{};
  inflateInit2(&s, 47);
  std::vector<uint8_t> out(limit);
  s.next_in = const_cast<Bytef*>(image.data());
  s.avail_in = static_cast<uInt>(image.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

std::vector<uint8_t> pattern(size_t size, int seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed) * 13) % 251);
  return v;
}

std::string bytes_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class NodeListTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    g_data_changes.clear();
  }
  void TearDown() override { Storage::resetForTest(); }

  std::string folder() { return data.file("home/storage"); }
  std::string readFile(const std::string& name) {
    std::ifstream in(folder() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(folder() + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string table(std::vector<int32_t> entries) {
    return std::string(reinterpret_cast<const char*>(entries.data()), entries.size() * 4);
  }
  static std::vector<int> order(NodeList& list) {
    std::vector<int> out;
    for (int p = 0; p < list.getElementCount(); p++) out.push_back(list.storageIndexAt(p));
    return out;
  }
  static std::string write(NodeList& list, int index, int chunk, const std::string& hex) {
    list.parseWriteJSON(list.getPath() + ":{\"index\":" + std::to_string(index) +
                        ",\"chunk\":" + std::to_string(chunk) + ",\"value\":\"" + hex + "\"}");
    return list.writeStatusJSON();
  }
  static std::string status(NodeList& list, int index, int chunk) {
    return list.getPath() + ":{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(chunk) + "}";
  }
  static std::string read(NodeList& list, int index, int chunk) {
    return list.parseReadJSON(list.getPath() + ":{\"index\":" + std::to_string(index) +
                              ",\"chunk\":" + std::to_string(chunk) + "}");
  }
  // The HEX of a read reply.
  static std::string valueOf(const std::string& reply) {
    size_t at = reply.find("\"value\":\"");
    if (at == std::string::npos) return "";
    return reply.substr(at + 9, reply.size() - at - 9 - 2);
  }
  // A whole plain write of data in chunks.
  static void writeElement(NodeList& list, int index, const std::string& name, const std::vector<uint8_t>& bytes) {
    write(list, index, 0, qvtest::name_area_hex(name));
    int chunk = list.getChunkSize();
    for (int k = 1; k <= list.getElementSize() / chunk; k++) {
      std::vector<uint8_t> part(bytes.begin() + (k - 1) * chunk, bytes.begin() + k * chunk);
      write(list, index, k, hex_of(part));
    }
  }
  // A gzip image sent as chunks: the image, then "gz", then padding; without `marker` the last chunk is zero padded.
  static std::string writeImage(NodeList& list, int index, const std::string& name, const std::vector<uint8_t>& image,
                                bool marker) {
    write(list, index, 0, qvtest::name_area_hex(name));
    std::string hex = hex_of(image) + (marker ? "gz" : "");
    size_t chunkHex = static_cast<size_t>(list.getChunkSize()) * 2;
    std::string last;
    for (int k = 1; k <= list.getElementSize() / list.getChunkSize(); k++) {
      size_t from = static_cast<size_t>(k - 1) * chunkHex;
      std::string part = from < hex.size() ? hex.substr(from, chunkHex) : "";
      part.resize(chunkHex, '0');
      last = write(list, index, k, part);
      if (from + chunkHex >= hex.size() && marker) break;
    }
    return last;
  }

  TestFolder root{nullptr, "root"};
};

}  // namespace

TEST_F(NodeListTest, FreshListWritesEverySlotAndTheIdentityTable) {
  long before = port::nvs_write_count();
  NodeList list(&root, "lst", "List", "pst_pst", 16, 4);
  EXPECT_EQ(port::nvs_write_count() - before, 5);
  for (int p = 0; p < 4; p++) {
    EXPECT_TRUE(list.emptyAt(p));
    EXPECT_EQ(list.nameAt(p), "");
    EXPECT_EQ(list.dataAt(p), nullptr);
  }
  EXPECT_EQ(readFile(storage_key("root\\lst")), table({0, 1, 2, 3}));
  EXPECT_EQ(readFile(storage_key("root\\lst:2")), std::string(144, '\0'));
  EXPECT_EQ(list.getValueJSON(), R"("value":["","","",""])");
  EXPECT_EQ(list.getDescription(), R"(,"size":16,"count":4,"chunk":128,"move":true,"item_type":"pst_pst")");
  EXPECT_EQ(std::string(list.getType()), "list");
  EXPECT_FALSE(list.fromString("[]"));
}

// Slot keys follow the node key rule (MurmurHash64A, seed 0xc70f6907), computed independently for this id.
TEST_F(NodeListTest, SlotKeyOfAPresetsSlot) {
  NodeList presets(&root, "presets", "Presets", "pst_pst", 8, 18, 4, false);
  EXPECT_EQ(storage_key("root\\presets:17"), "26342865");
  EXPECT_EQ(storage_key("root\\presets"), "17103874");
  EXPECT_EQ(readFile("26342865").size(), 136u);
  EXPECT_EQ(readFile("17103874").size(), 72u);
}

TEST_F(NodeListTest, DamagedIndexTableIsRepaired) {
  Storage::initliaze();
  writeFile(storage_key("root\\lst"), table({3, 3, 1, 7}));
  LogCapture log;
  NodeList list(&root, "lst", "List", "pst_pst", 16, 4);
  EXPECT_EQ(order(list), (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR (NodeList): Repaired index 1 with value 0",
                                                   "ERROR (NodeList): Repaired index 3 with value 2"}));
  // The repair is not written until the order changes.
  EXPECT_EQ(readFile(storage_key("root\\lst")), table({3, 3, 1, 7}));
}

TEST_F(NodeListTest, OrderAndElementsSurviveAReload) {
  {
    NodeList list(&root, "lst", "List", "pst_pst", 16, 5);
    list.setElementAt(0, "zero", pattern(16, 0).data());
    list.setElementAt(3, "three", pattern(16, 3).data());
    EXPECT_TRUE(list.move(0, 3));
    EXPECT_TRUE(list.swap(0, 4));
  }
  Storage::resetForTest();
  NodeList list(&root, "lst", "List", "pst_pst", 16, 5);
  EXPECT_EQ(order(list), (std::vector<int>{4, 2, 3, 0, 1}));
  EXPECT_EQ(list.nameAt(3), "zero");
  EXPECT_EQ(list.nameAt(2), "three");
  EXPECT_EQ(0, std::memcmp(list.dataAt(2), pattern(16, 3).data(), 16));
}

TEST_F(NodeListTest, MoveExamples) {
  NodeList list(&root, "lst", "List", "pst_pst", 4, 5);
  EXPECT_TRUE(list.move(0, 3));
  EXPECT_EQ(order(list), (std::vector<int>{1, 2, 3, 0, 4}));
  EXPECT_TRUE(list.move(3, 0));
  EXPECT_EQ(order(list), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(list.move(3, 0));
  EXPECT_EQ(order(list), (std::vector<int>{3, 0, 1, 2, 4}));
  EXPECT_TRUE(list.move(2, 2));
  EXPECT_FALSE(list.move(0, 5));
  EXPECT_FALSE(list.swap(-1, 0));
}

TEST_F(NodeListTest, ElementNamesAndNeighbours) {
  NodeList list(&root, "lst", "List", "pst_pst", 8, 5);
  list.setOnDataChange(record_data_change);
  EXPECT_EQ(list.next(""), "");
  list.setElementAt(1, "a", pattern(8, 1).data());
  list.setElementAt(3, "ab\"cd", pattern(8, 3).data());
  EXPECT_EQ(list.nameAt(3), "abcd");
  EXPECT_EQ(list.indexOf("abcd"), 3);
  // A name is taken as it is shown, without its double quotes: stored so, and found by either form.
  EXPECT_EQ(readFile(storage_key("root\\lst:3")).substr(0, 5), std::string("abcd\0", 5));
  EXPECT_EQ(list.indexOf("ab\"cd"), 3);
  EXPECT_EQ(list.next("a\""), "abcd");
  EXPECT_EQ(list.getValueJSON(), R"("value":["","a","","abcd",""])");
  EXPECT_EQ(list.firstValid(), "a");
  EXPECT_EQ(list.firstEmpty(), 0);
  EXPECT_EQ(list.getLastIndex(), 3);
  EXPECT_EQ(list.next("a"), "abcd");
  EXPECT_EQ(list.next("abcd"), "abcd");
  EXPECT_EQ(list.before("abcd"), "a");
  EXPECT_EQ(list.before("a"), "a");
  EXPECT_EQ(list.next("nope"), "a");
  EXPECT_EQ(list.before("nope"), "a");

  // A name another position holds: nothing stored, no callback, but the writer is told and the log says why.
  g_data_changes.clear();
  int64_t stamp = list.getTime();
  {
    LogCapture log;
    take_write_refusal();
    list.setElementAt(0, "a", pattern(8, 9).data());
    EXPECT_EQ(take_write_refusal(), NodeList::kNameTaken);
    EXPECT_TRUE(
        log.contains("ERROR (NodeList): Element a for root\\lst position 0 refused: position 1 holds that "
                     "name; nothing is stored\n"))
        << log.text();
  }
  EXPECT_TRUE(g_data_changes.empty());
  EXPECT_EQ(list.getTime(), stamp);
  EXPECT_TRUE(list.emptyAt(0));
  // Its own name: only the data.
  list.setElementAt(1, "a", pattern(8, 9).data());
  EXPECT_EQ(0, std::memcmp(list.dataAt(1), pattern(8, 9).data(), 8));
  EXPECT_EQ(g_data_changes.size(), 1u);

  // The names an element may bear: those the slot could show (up to 63 bytes, as shown without double quotes) with
  // no control character. A refused name is reported to its writer, for the element and for the rename of position 1
  // ("a") alike; a name that shows as another position's is taken.
  const std::string refused = NodeList::kNameRefused;
  const std::string taken = NodeList::kNameTaken;
  struct Case {
    std::string name;
    std::string shown;  // at position 4 after the element is written: "" when refused
    std::string elementRefusal;
    std::string renameRefusal;
  };
  const Case cases[] = {
      {std::string(63, 'n'), std::string(63, 'n'), "", taken},
      {std::string(64, 'm'), "", refused, refused},
      {std::string(80, 'x'), "", refused, refused},
      {std::string(130, 'y'), "", refused, refused},
      {"line\nforged", "", refused, refused},
      {"tab\there", "", refused, refused},
      // Double quotes only: the name would show empty (a rename to it deletes nothing).
      {"\"\"", "", refused, refused},
      // 64 bytes sent, 63 shown.
      {"\"" + std::string(63, 'q'), std::string(63, 'q'), "", taken},
      // Shows as position 1's "a": taken, and a rename of position 1 to it changes nothing.
      {"a\"", "", taken, ""},
  };
  for (const Case& c : cases) {
    list.deleteAt(4);
    take_write_refusal();
    list.setElementAt(4, c.name, pattern(8, 4).data());
    EXPECT_EQ(list.emptyAt(4), c.shown.empty()) << c.name;
    EXPECT_EQ(list.nameAt(4), c.shown) << c.name;
    EXPECT_EQ(take_write_refusal(), c.elementRefusal) << c.name;
    list.setNameAt(1, c.name);
    EXPECT_EQ(list.nameAt(1), "a");
    EXPECT_EQ(take_write_refusal(), c.renameRefusal) << c.name;
  }
  // An element without a name is refused and reported too; a rename to no name is a delete.
  list.setElementAt(4, "", pattern(8, 4).data());
  EXPECT_EQ(take_write_refusal(), NodeList::kNameRefused);
  EXPECT_EQ(list.firstEmpty(), 0);

  list.setNameAt(1, "renamed");
  EXPECT_EQ(list.nameAt(1), "renamed");
  list.setNameAt(1, "");
  EXPECT_TRUE(list.emptyAt(1));
}

// Records stored by an earlier build under names that differ only in their double quotes ("Plexi 4x12" and
// "Plexi 4x12\"") still load, and show as they did: both as "Plexi 4x12", whose name selects the first. The log says
// so and what to do; the second can be renamed or deleted at its position, and no new name makes a third.
TEST_F(NodeListTest, StoredNamesThatShowAsOneLoadAndCanBeTold) {
  const auto record = [](const std::string& name, int seed) {
    std::string bytes = name;
    bytes.resize(kListNameArea, '\0');
    return bytes + bytes_text(pattern(8, seed));
  };
  { NodeList fresh(&root, "lst", "List", "pst_pst", 8, 4); }
  Storage::resetForTest();
  writeFile(storage_key("root\\lst:0"), record("Plexi 4x12", 1));
  writeFile(storage_key("root\\lst:1"), record("Plexi 4x12\"", 2));
  writeFile(storage_key("root\\lst:2"), record("Lead", 3));
  LogCapture log;
  NodeList list(&root, "lst", "List", "pst_pst", 8, 4);
  EXPECT_EQ(list.getValueJSON(), R"("value":["Plexi 4x12","Plexi 4x12","Lead",""])");
  EXPECT_EQ(0, std::memcmp(list.dataAt(1), pattern(8, 2).data(), 8));
  EXPECT_EQ(list.indexOf("Plexi 4x12\""), 0);
  EXPECT_TRUE(
      log.contains("W (NodeList): root\\lst position 1 shows the name of position 0, Plexi 4x12 (stored before with "
                   "other double quotes): only position 0 is selected by that name; rename or delete one of them\n"))
      << log.text();
  list.setElementAt(3, "Plexi 4x12\"\"", pattern(8, 4).data());
  EXPECT_EQ(take_write_refusal(), NodeList::kNameTaken);
  list.setNameAt(1, "Plexi 4x12 B");
  EXPECT_EQ(list.getValueJSON(), R"("value":["Plexi 4x12","Plexi 4x12 B","Lead",""])");
  EXPECT_EQ(list.indexOf("Plexi 4x12 B"), 1);
  EXPECT_EQ(list.next("Plexi 4x12"), "Plexi 4x12 B");
}

TEST_F(NodeListTest, DeleteKeepsTheBytesUntilTheNextWrite) {
  NodeList list(&root, "lst", "List", "pst_pst", 8, 2);
  list.setElementAt(0, "keep", pattern(8, 5).data());
  list.deleteAt(0);
  std::string file = readFile(storage_key("root\\lst:0"));
  EXPECT_EQ(file[0], '\0');
  EXPECT_EQ(file.substr(128), std::string(reinterpret_cast<const char*>(pattern(8, 5).data()), 8));
  list.setElementAt(0, "new", nullptr);  // no data: zeroed, written with the next change
  EXPECT_EQ(list.nameAt(0), "new");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.dataAt(0)), 8), std::string(8, '\0'));
  list.clear();
  EXPECT_EQ(list.firstEmpty(), 0);
  EXPECT_EQ(list.getLastIndex(), -1);
}

// A full write in chunks, a read back, and the status answers along the way.
TEST_F(NodeListTest, PlainTransferSequence) {
  NodeList list(&root, "lst", "List", "pst_pst", 16, 6, 4, false);
  list.setOnDataChange(record_data_change);
  std::vector<uint8_t> bytes = pattern(16, 2);
  EXPECT_EQ(write(list, 5, 0, qvtest::name_area_hex("Lead")), status(list, 5, 1));
  for (int k = 1; k < 4; k++) {
    std::vector<uint8_t> part(bytes.begin() + (k - 1) * 4, bytes.begin() + k * 4);
    EXPECT_EQ(write(list, 5, k, hex_of(part)), status(list, 5, k + 1));
  }
  EXPECT_TRUE(list.emptyAt(5));
  EXPECT_TRUE(g_data_changes.empty());
  // A value one character short is ignored: the state stays.
  EXPECT_EQ(write(list, 5, 4, "0011223"), status(list, 5, 4));
  // Non-hex pairs make the request invalid, state unchanged.
  EXPECT_EQ(write(list, 5, 4, "00zz2233"), status(list, 5, 4));
  std::vector<uint8_t> last(bytes.begin() + 12, bytes.end());
  EXPECT_EQ(write(list, 5, 4, hex_of(last)), status(list, 5, -1));
  EXPECT_EQ(list.nameAt(5), "Lead");
  EXPECT_EQ(0, std::memcmp(list.dataAt(5), bytes.data(), 16));
  EXPECT_EQ(g_data_changes.size(), 1u);
  EXPECT_EQ(readFile(storage_key("root\\lst:5")).substr(128), std::string(bytes.begin(), bytes.end()));

  // Out of turn: abandoned.
  EXPECT_EQ(write(list, 5, 2, "00000000"), status(list, -1, -1));

  std::string readBack;
  for (int k = 1; k <= 4; k++) {
    std::string reply = read(list, 5, k);
    EXPECT_EQ(reply.rfind("dread root\\lst:{\"index\":5,\"chunk\":" + std::to_string(k) + ",\"value\":\"", 0), 0u)
        << reply;
    readBack += valueOf(reply);
  }
  EXPECT_EQ(readBack, hex_of(bytes));
  EXPECT_EQ(read(list, 5, 5), "");
  EXPECT_EQ(read(list, 5, 0), "");
  EXPECT_EQ(read(list, 4, 1), "");  // empty position
  EXPECT_EQ(list.parseReadJSON("root\\other:{\"index\":5,\"chunk\":1}"), "");
  EXPECT_EQ(list.parseReadJSON("root\\lst:{\"index\":5x,\"chunk\":1}"), "");
  EXPECT_NE(list.parseReadJSON("root\\lst:{\"index\": +5,\"chunk\":1}"), "");

  // Rename to a name another position holds: the status as for a rename, nothing changes, and the writer is told.
  writeElement(list, 0, "Clean", pattern(16, 7));
  take_write_refusal();
  EXPECT_EQ(write(list, 0, -1, qvtest::name_area_hex("Lead")), status(list, 0, -1));
  EXPECT_EQ(list.nameAt(0), "Clean");
  EXPECT_EQ(take_write_refusal(), NodeList::kNameTaken);
  // To its own name: nothing changes, and nothing is refused.
  EXPECT_EQ(write(list, 0, -1, qvtest::name_area_hex("Clean")), status(list, 0, -1));
  EXPECT_EQ(take_write_refusal(), "");
  EXPECT_EQ(write(list, 0, -1, qvtest::name_area_hex("Crunch")), status(list, 0, -1));
  EXPECT_EQ(list.nameAt(0), "Crunch");
  // A rename whose name holds a line end is refused.
  EXPECT_EQ(write(list, 0, -1, qvtest::name_area_hex("x\r\nroot\\lst:{\"value\":1}")), status(list, 0, -1));
  EXPECT_EQ(list.nameAt(0), "Crunch");

  // Requests that are invalid leave the state.
  const std::string invalid[] = {
      "root\\lst:{\"index\":60,\"chunk\":0,\"value\":\"" + qvtest::name_area_hex("a") + "\"}",
      "root\\lst:{\"index\":0,\"chunk\":5,\"value\":\"00000000\"}",
      "root\\lst:{\"index\":0,\"chunk\":-2,\"value\":\"00000000\"}",
      "root\\lst:{\"index\":0,\"chunk\":0,\"value\":\"" + qvtest::name_area_hex("a").substr(2) + "\"}",
      "root\\ls:{\"index\":0,\"chunk\":0,\"value\":\"" + qvtest::name_area_hex("a") + "\"}",
      "root\\lst:{\"index\":0 ,\"chunk\":0,\"value\":\"" + qvtest::name_area_hex("a") + "\"}",
      "root\\lst:{\"index\":99999999999,\"chunk\":0,\"value\":\"" + qvtest::name_area_hex("a") + "\"}",
  };
  for (const std::string& line : invalid) {
    EXPECT_FALSE(list.parseWriteJSON(line)) << line;
    EXPECT_EQ(list.writeStatusJSON(), status(list, 0, -1)) << line;
  }

  // Swap and move requests.
  EXPECT_TRUE(list.parseSwapJSON("root\\lst:{\"index\":0,\"index2\":5}"));
  EXPECT_EQ(list.nameAt(0), "Lead");
  EXPECT_FALSE(list.parseSwapJSON("root\\lst:{\"index\":0,\"index2\":6}"));
  EXPECT_TRUE(list.parseMoveJSON("root\\lst:{\"index\":0,\"index2\":2}"));
  EXPECT_EQ(list.nameAt(2), "Lead");
  EXPECT_FALSE(list.parseMoveJSON("root\\lst:{\"index\":0,\"index2\":-1}"));
  EXPECT_TRUE(list.parseSwapJSON("root\\lst:{\"index\":1,\"index2\":1}"));
}

TEST_F(NodeListTest, HiddenListRefusesWritesAndReordering) {
  NodeList list(&root, "_lst", "List", "pst_pst", 16, 2, 4, false);
  EXPECT_FALSE(
      list.parseWriteJSON("root\\_lst:{\"index\":0,\"chunk\":0,\"value\":\"" + qvtest::name_area_hex("a") + "\"}"));
  EXPECT_EQ(list.writeStatusJSON(), status(list, -1, -1));
  EXPECT_FALSE(list.parseSwapJSON("root\\_lst:{\"index\":0,\"index2\":1}"));
  EXPECT_FALSE(list.parseMoveJSON("root\\_lst:{\"index\":0,\"index2\":1}"));
}

TEST_F(NodeListTest, GzipRoundTrip) {
  NodeList list(&root, "nam", "Models", "nam", 4096, 3, 1024, true);
  list.setGroup(-4);
  EXPECT_EQ(list.getDescription(), R"(,"size":4096,"count":3,"chunk":1024,"gzip":true,"move":true,"item_type":"nam")");
  std::vector<uint8_t> model = pattern(4096, 11);
  std::vector<uint8_t> image = gzip_of(model, 9);
  ASSERT_LT(image.size(), 1024u);
  // The image, "gz", padding: one data chunk writes the element.
  EXPECT_EQ(writeImage(list, 1, "amp", image, true), status(list, 1, -1));
  EXPECT_EQ(0, std::memcmp(list.dataAt(1), model.data(), 4096));

  // A model that needs more chunks, written without the marker (the last chunk padded with zeros).
  std::mt19937 rng(5);
  std::vector<uint8_t> noisy(4096);
  for (size_t i = 0; i < noisy.size(); i++) noisy[i] = static_cast<uint8_t>(i % 3 == 0 ? rng() : 0);
  std::vector<uint8_t> noisyImage = gzip_of(noisy, 9);
  ASSERT_GT(noisyImage.size(), 1024u);
  EXPECT_EQ(writeImage(list, 2, "drive", noisyImage, false), status(list, 2, -1));
  EXPECT_EQ(0, std::memcmp(list.dataAt(2), noisy.data(), 4096));

  // The letters g and z stored as they are (no compression) put the bytes 67 7a into the image, over and over: they
  // are the image's own, and only the two characters g and z in the hex text end it.
  std::vector<uint8_t> letters(600);
  for (size_t i = 0; i < letters.size(); i++) letters[i] = static_cast<uint8_t>("gz"[i % 2]);
  std::vector<uint8_t> stored = gzip_of(letters, 0);
  ASSERT_NE(hex_of(stored).find("677a677a"), std::string::npos);
  EXPECT_EQ(writeImage(list, 0, "letters", stored, true), status(list, 0, -1));
  letters.resize(4096, 0);
  ASSERT_NE(list.dataAt(0), nullptr);
  EXPECT_EQ(bytes_text(std::vector<uint8_t>(list.dataAt(0), list.dataAt(0) + 4096)), bytes_text(letters));

  // Reading back: chunk 1 makes the image and tells its size; the client inflates S bytes of the chunks.
  for (int index : {1, 2}) {
    std::string first = read(list, index, 1);
    size_t at = first.find("\"size\":");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(first.rfind("dread root\\nam:{\"index\":" + std::to_string(index) + ",\"size\":", 0), 0u);
    size_t size = std::stoul(first.substr(at + 7));
    std::string hex = valueOf(first);
    for (int k = 2; k <= 4; k++) hex += valueOf(read(list, index, k));
    std::vector<uint8_t> all = bytes_of_hex(hex);
    ASSERT_GE(all.size(), size);
    all.resize(size);
    EXPECT_EQ(gunzip(all, 8192), index == 1 ? model : noisy);
  }
  // A plain list has no size key.
  NodeList plain(&root, "ir", "IR", "wav_48000", 16, 2, 4, false);
  plain.setElementAt(0, "room", pattern(16, 1).data());
  EXPECT_EQ(read(plain, 0, 1).find("size"), std::string::npos);
}

// Hostile or broken images never replace the element, run no data-change callback, and the status shows the
// write abandoned.
TEST_F(NodeListTest, BrokenImagesLeaveTheOldElement) {
  NodeList list(&root, "nam", "Models", "nam", 4096, 2, 1024, true);
  std::vector<uint8_t> good = pattern(4096, 3);
  ASSERT_EQ(writeImage(list, 0, "good", gzip_of(good, 9), true), status(list, 0, -1));
  list.setOnDataChange(record_data_change);
  std::string fileBefore = readFile(storage_key("root\\nam:0"));

  std::vector<uint8_t> bomb =
      gzip_of(std::vector<uint8_t>(2 * 1024 * 1024, 0), 9);  // 2 MiB of zeros in one chunk or two
  std::vector<uint8_t> justTooLong = gzip_of(std::vector<uint8_t>(4097, 1), 9);
  std::vector<uint8_t> corrupt = gzip_of(pattern(4096, 8), 9);
  for (size_t i = 20; i < 40; i++) corrupt[i] ^= 0x5a;
  std::vector<uint8_t> whole = gzip_of(pattern(4096, 9), 9);
  std::vector<uint8_t> truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  std::vector<uint8_t> notGzip = pattern(300, 1);

  struct Case {
    const char* name;
    const std::vector<uint8_t>& image;
    bool marker;
    const char* refusal;  // what the writer is told
  };
  const Case cases[] = {{"zip bomb", bomb, false, NodeList::kImageOversize},
                        {"one byte too long", justTooLong, true, NodeList::kImageOversize},
                        {"corrupt", corrupt, true, NodeList::kImageBroken},
                        {"truncated", truncated, true, NodeList::kImageBroken},
                        {"not compressed", notGzip, true, NodeList::kImageBroken}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.image.size(), 4096u * 2);
    take_write_refusal();
    std::string reply;
    if (c.image.size() <= 4096) {
      reply = writeImage(list, 0, "good", c.image, c.marker);
    } else {
      // Too long even compressed for the chunks: send what fits, the last chunk ends the image.
      std::vector<uint8_t> head(c.image.begin(), c.image.begin() + 4096);
      reply = writeImage(list, 0, "good", head, false);
    }
    EXPECT_EQ(reply, status(list, -1, -1));
    EXPECT_EQ(take_write_refusal(), c.refusal);
    EXPECT_EQ(0, std::memcmp(list.dataAt(0), good.data(), 4096));
    EXPECT_EQ(list.nameAt(0), "good");
    EXPECT_TRUE(g_data_changes.empty());
    EXPECT_EQ(readFile(storage_key("root\\nam:0")), fileBefore);
  }
}

TEST_F(NodeListTest, GzipNameChunksAcceptOnlyHex) {
  NodeList list(&root, "nam", "Models", "nam", 4096, 2, 1024, true);
  write(list, 1, 0, qvtest::name_area_hex("x"));
  ASSERT_EQ(list.writeStatusJSON(), status(list, 1, 1));
  for (int chunk : {0, -1}) {
    std::string area = "gz" + qvtest::name_area_hex("x").substr(2);
    EXPECT_FALSE(list.parseWriteJSON("root\\nam:{\"index\":0,\"chunk\":" + std::to_string(chunk) + ",\"value\":\"" +
                                     area + "\"}"));
    EXPECT_EQ(list.writeStatusJSON(), status(list, 1, 1));
  }
  EXPECT_TRUE(list.emptyAt(0));
}

// Incompressible data would give an image longer than the read buffer: the read sends nothing.
TEST_F(NodeListTest, ReadOfIncompressibleElementSendsNothing) {
  NodeList list(&root, "nam", "Models", "nam", 4096, 2, 1024, true);
  std::mt19937 rng(1);
  std::vector<uint8_t> noise(4096);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  list.setElementAt(0, "noise", noise.data());
  list.setElementAt(1, "calm", pattern(4096, 1).data());
  EXPECT_EQ(read(list, 0, 1), "");
  EXPECT_EQ(read(list, 0, 2), "");
  // The image of a later element is not mixed up with it.
  EXPECT_NE(read(list, 1, 1), "");
  EXPECT_EQ(read(list, 0, 2), "");
}

// Chunks 2 and up come only from the image of the element they name: with no image yet, after its chunk 1, and after
// the link's chunk 1 of another element, chunk 2 of position 0 is position 0's own.
TEST_F(NodeListTest, ChunksOfAnotherElementsImageAreNotSent) {
  NodeList list(&root, "nam", "Models", "nam", 4096, 3, 1024, true);
  // Noise in every eighth byte: images of two chunks, each element's its own.
  std::mt19937 rng(1);
  std::vector<uint8_t> elements[2] = {pattern(4096, 1), pattern(4096, 2)};
  for (std::vector<uint8_t>& element : elements) {
    for (size_t i = 0; i < element.size(); i += 8) element[i] = static_cast<uint8_t>(rng());
  }
  list.setElementAt(0, "a", elements[0].data());
  list.setElementAt(1, "b", elements[1].data());
  const std::string own = read(list, 0, 2);  // no image yet
  EXPECT_EQ(own.rfind("dread root\\nam:{\"index\":0,\"size\":", 0), 0u) << own;
  EXPECT_NE(read(list, 0, 1), "");
  EXPECT_EQ(read(list, 0, 2), own);
  EXPECT_NE(read(list, 1, 1), "");
  EXPECT_EQ(read(list, 0, 2), own);
  const std::string others = read(list, 1, 2);
  ASSERT_NE(valueOf(own).find_first_not_of('0'), std::string::npos) << "an image of one chunk judges nothing here";
  EXPECT_NE(valueOf(others), valueOf(own));
}

// A slot whose key another stored thing already uses stays in memory only, with a log line naming both.
TEST_F(NodeListTest, SlotKeyCollisionsAreReported) {
  NodeFloat clash(&root, "lst:1", "Clash", 0, 10, 3, "", 0.5f, false);
  ASSERT_FALSE(Storage::addItem(&clash));
  LogCapture log;
  NodeList list(&root, "lst", "List", "pst_pst", 8, 3);
  EXPECT_TRUE(log.contains("ERROR (Storage): Key " + storage_key("root\\lst:1") +
                           " of root\\lst:1 is already used by root\\lst:1: root\\lst:1 is not stored"))
      << log.text();
  list.setElementAt(1, "mine", pattern(8, 1).data());
  EXPECT_EQ(readFile(storage_key("root\\lst:1")), std::string("\0\0\x40@", 4));  // the float's file, 3.0f
  EXPECT_EQ(list.nameAt(1), "mine");

  // Two lists whose slot keys agree: the later slot is not stored.
  std::map<std::string, std::string> seen;
  std::string first, second;
  for (int i = 0; i < 300000 && second.empty(); i++) {
    std::string id = "q" + std::to_string(i);
    auto [it, fresh] = seen.emplace(storage_key("root\\" + id + ":0"), id);
    if (!fresh) {
      first = it->second;
      second = id;
    }
  }
  ASSERT_FALSE(second.empty());
  log.clear();
  NodeList a(&root, first.c_str(), "A", "x", 4, 1);
  NodeList b(&root, second.c_str(), "B", "x", 4, 1);
  // The holder is built: it is named by its list and position.
  EXPECT_TRUE(log.contains("of root\\" + second + ":0 is already used by root\\" + first + " position 0 (empty)"))
      << log.text();
  a.setElementAt(0, "a", pattern(4, 1).data());
  b.setElementAt(0, "b", pattern(4, 2).data());
  EXPECT_EQ(readFile(storage_key("root\\" + first + ":0")).substr(0, 2), std::string("a\0", 2));
}

TEST_F(NodeListTest, SlotRecordOperations) {
  NodeListElement a;
  a.setDataSize(8);  // no id yet: nothing
  EXPECT_EQ(a.getDataSize(), 0);
  a.setElmId("root\\solo:0");
  a.setDataSize(8);
  a.createId();
  NodeListElement b;
  b.setElmId("root\\solo:1");
  b.setDataSize(8);
  b.createId();
  NodeListElement other;
  other.setElmId("root\\solo:2");
  other.setDataSize(4);
  other.createId();

  a.setData("first", pattern(8, 1).data());
  EXPECT_EQ(readFile(storage_key("root\\solo:0")).substr(0, 6), std::string("first\0", 6));
  a.setName(std::string(128, 'z'));
  EXPECT_EQ(a.getName(), "first");
  a.setName("second");
  EXPECT_EQ(readFile(storage_key("root\\solo:0")).substr(0, 7), std::string("second\0", 7));
  b.setData("bee", pattern(8, 2).data());
  a.swap(&b);
  EXPECT_EQ(a.getName(), "bee");
  EXPECT_EQ(b.getName(), "second");
  EXPECT_EQ(readFile(storage_key("root\\solo:1")).substr(128), bytes_text(pattern(8, 1)));
  a.swap(&other);  // sizes differ
  EXPECT_EQ(a.getName(), "bee");
  a.clear();
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(readFile(storage_key("root\\solo:0")).substr(128), bytes_text(pattern(8, 2)));
}

// A change that waits for a person holds its record and acts on it where it stands then: a swap or a move is
// followed, a record deleted, renamed or written over meanwhile (or another in its slot) is left as it is, and the
// refusal says which. Judged by the names shown, the data and the files after a restart.
TEST_F(NodeListTest, HeldChangesActOnTheRecordHeldWhereverItStands) {
  using Change = void (*)(NodeList&);
  const Change none = [](NodeList&) {};
  const Change swap01 = [](NodeList& l) { l.swap(0, 1); };
  const Change move03 = [](NodeList& l) { l.move(0, 3); };
  const Change deleteA = [](NodeList& l) { l.deleteAt(0); };
  const Change writeOverA = [](NodeList& l) { l.setElementAt(0, "A", pattern(8, 9).data()); };
  const Change renameA = [](NodeList& l) { l.setNameAt(0, "C"); };
  const Change replaceA = [](NodeList& l) {
    l.deleteAt(0);
    l.setElementAt(0, "D", pattern(8, 9).data());
  };
  enum Op { kDelete, kRename, kWrite };
  const struct Case {
    const char* what;
    int held;  // the position held
    Change change;
    Op op;  // delete; rename to "Z"; write "A" (the held position's name, "N" for an empty one) with pattern 7
    const char* refusal;
    std::vector<std::string> names;  // afterwards
    int written;                     // the position that holds pattern 7 afterwards, -1 when none
  } cases[] = {
      {"delete, nothing meanwhile", 0, none, kDelete, "", {"", "B", "", ""}, -1},
      {"delete, swapped", 0, swap01, kDelete, "", {"B", "", "", ""}, -1},
      {"delete, moved", 0, move03, kDelete, "", {"B", "", "", ""}, -1},
      {"delete, deleted", 0, deleteA, kDelete, NodeList::kRecordGone, {"", "B", "", ""}, -1},
      {"delete, written over", 0, writeOverA, kDelete, NodeList::kRecordChanged, {"A", "B", "", ""}, -1},
      {"delete, renamed", 0, renameA, kDelete, NodeList::kRecordGone, {"C", "B", "", ""}, -1},
      {"delete, another in its slot", 0, replaceA, kDelete, NodeList::kRecordGone, {"D", "B", "", ""}, -1},
      {"rename, swapped", 0, swap01, kRename, "", {"B", "Z", "", ""}, -1},
      {"rename, deleted", 0, deleteA, kRename, NodeList::kRecordGone, {"", "B", "", ""}, -1},
      {"rename, written over", 0, writeOverA, kRename, NodeList::kRecordChanged, {"A", "B", "", ""}, -1},
      {"write, moved", 0, move03, kWrite, "", {"B", "", "", "A"}, 3},
      {"write, deleted", 0, deleteA, kWrite, NodeList::kRecordGone, {"", "B", "", ""}, -1},
      {"write, another in its slot", 0, replaceA, kWrite, NodeList::kRecordGone, {"D", "B", "", ""}, -1},
      {"write into an empty slot, swapped", 2, [](NodeList& l) { l.swap(2, 3); }, kWrite, "", {"A", "B", "", "N"}, 3},
      {"write into an empty slot, filled meanwhile",
       2,
       [](NodeList& l) { l.setElementAt(2, "E", pattern(8, 9).data()); },
       kWrite,
       NodeList::kRecordChanged,
       {"A", "B", "E", ""},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::filesystem::remove_all(folder());
    auto list = std::make_unique<NodeList>(&root, "lst", "List", "pst_pst", 8, 4);
    list->setElementAt(0, "A", pattern(8, 1).data());
    list->setElementAt(1, "B", pattern(8, 2).data());
    const NodeList::HeldRecord held = list->holdAt(c.held);
    c.change(*list);
    take_write_refusal();
    bool done = false;
    switch (c.op) {
      case kDelete:
        done = list->deleteHeld(held);
        break;
      case kRename:
        done = list->renameHeld(held, "Z");
        break;
      case kWrite:
        done = list->setElementHeld(held, held.name.empty() ? "N" : held.name, pattern(8, 7).data());
        break;
    }
    EXPECT_EQ(take_write_refusal(), c.refusal);
    EXPECT_EQ(done, std::string(c.refusal).empty());
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round == 0 ? "in memory" : "after a restart");
      std::vector<std::string> names;
      for (int p = 0; p < 4; p++) names.push_back(list->nameAt(p));
      EXPECT_EQ(names, c.names);
      for (int p = 0; p < 4; p++) {
        const uint8_t* data = list->dataAt(p);
        if (data == nullptr) continue;
        EXPECT_EQ(std::memcmp(data, pattern(8, 7).data(), 8) == 0, p == c.written) << "position " << p;
      }
      list.reset();
      Storage::resetForTest();
      list = std::make_unique<NodeList>(&root, "lst", "List", "pst_pst", 8, 4);
    }
  }
}

// A transfer writes only over the record that stood at its position at its chunk 0, and a transfer given up for
// any cause is said at its next chunk (the status of no transfer, and kTransferAbandoned). A transfer belongs to the
// link whose chunk 0 began it: A's and B's transfers come on two links (two connections), and another link's chunk
// 0 while A's transfer holds the list is refused (kListBusy) with every chunk of it, until B sends it again. Two
// transfers into one list interleaved, into one position, one sent again at once when told, a rename, delete or
// write of the record meanwhile, a swap or a move that puts another record there, a chunk lost, a link that ends or
// falls silent. Judged by every position's name and bytes, and by what each transfer was told.
TEST_F(NodeListTest, ATransferWritesOnlyOverTheRecordItBeganOnAndAnAbandonedOneIsSaid) {
  struct Transfer {
    int index;
    std::string name;
    int seed;
    uint64_t link;  // the link its chunks come on
    int next = 0;
    std::string told;   // the refusal its chunks were answered with, "" for none
    std::string last;   // the status after its last chunk
    std::string first;  // once sent again: what its first sending was told
  };
  // Sends the transfer's next chunk on its link (0: the name area, then chunks of `seed`'s pattern).
  const auto send = [](NodeList& list, Transfer& t) {
    ChangeSourceScope on("a client", t.link);
    const int size = list.getChunkSize();
    take_write_refusal();
    if (t.next == 0) {
      write(list, t.index, 0, qvtest::name_area_hex(t.name));
    } else if (t.next * size > list.getElementSize()) {
      ADD_FAILURE() << "a row sends chunk " << t.next << " of an element of " << list.getElementSize() / size;
    } else {
      const std::vector<uint8_t> data = pattern(static_cast<size_t>(list.getElementSize()), t.seed);
      write(list, t.index, t.next,
            hex_of(std::vector<uint8_t>(data.begin() + (t.next - 1) * size, data.begin() + t.next * size)));
    }
    const std::string refusal = take_write_refusal();
    if (t.told.empty()) t.told = refusal;
    t.next++;
    return list.writeStatusJSON();
  };
  using Change = std::function<void(NodeList&)>;
  const Change none = [](NodeList&) {};
  const std::string abandoned = NodeList::kTransferAbandoned;
  const std::string busy = NodeList::kListBusy;
  const struct Case {
    const char* what;
    int aIndex;
    int bIndex;  // -1: no second transfer
    // Steps: 'a' or 'b' a chunk of that transfer, 'c' the change, 'x' ('y') a chunk of the first (second) transfer
    // lost, 'A' ('B') the first (second) transfer sent again from its chunk 0, 'e' the first transfer's link ends
    // and it goes on on a new one (a new connection), 's' the list's clock passes kTransferSilenceUs, 'h' 6 s pass
    // (more than half of it).
    std::string steps;
    Change change;
    std::vector<std::string> names;  // afterwards
    std::vector<int> seeds;          // each position's bytes (the seed of its pattern), -1 for an empty one
    std::string aTold;
    std::string bTold;  // the second transfer's last sending
    const char* logged;
    std::string bFirstTold = "";  // its first sending, when sent again
    int errors = -1;              // the error lines logged, -1: not judged
    bool changeOnA = false;       // the change comes on the first transfer's link, else on a third one
    const char* unlogged = "";    // text no log line holds
  } cases[] = {
      {"one transfer after the other",
       2,
       3,
       "aaaaabbbbb",
       none,
       {"AmpA", "Room", "New A", "New B", "", ""},
       {1, 2, 5, 6, -1, -1},
       "",
       "",
       ""},
      // Another link's chunk 0 while a transfer holds the list is refused, and so are its chunks after it: the first
      // transfer goes on and is stored.
      {"two transfers interleaved",
       2,
       3,
       "ababababab",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       busy,
       "Transfer of New B to root\\lst position 3 refused: the list is taking another client's transfer (to position "
       "2, at its chunk 1); nothing of it is stored, send it again from chunk 0 in 1 s",
       "",
       1},
      {"two transfers into one position interleaved",
       2,
       2,
       "ababababab",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       busy,
       "Transfer of New B to root\\lst position 2 refused",
       "",
       1},
      {"a second transfer begun between two chunks",
       2,
       4,
       "aabbbbbaaa",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       busy,
       "the list is taking another client's transfer (to position 2, at its chunk 2)",
       "",
       1},
      // The reported sequence: B sends its chunk 0 again at once when told; A's chunks never go into B's transfer.
      // Its refusal sent again at once is counted, not logged again.
      {"the second sends its chunk 0 again at once, then the first's chunks",
       2,
       2,
       "abBbaaaabbbb",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       busy,
       "Transfer of New B to root\\lst position 2 refused",
       busy,
       1},
      {"the second sends again at once into a record's position, the first's chunks between its own",
       1,
       1,
       "abBabababab",
       none,
       {"AmpA", "New A", "", "", "", ""},
       {1, 5, -1, -1, -1, -1},
       "",
       busy,
       "Transfer of New B to root\\lst position 1 refused",
       busy,
       1},
      {"the second transfer sent again once the first is stored",
       2,
       2,
       "abaaaabbbbBbbbbb",
       none,
       {"AmpA", "Room", "New B", "", "", ""},
       {1, 2, 6, -1, -1, -1},
       "",
       "",
       "Transfer of New B to root\\lst position 2 refused",
       busy,
       1},
      {"its own rename of another position between two chunks",
       2,
       -1,
       "aacaaa",
       [](NodeList& l) { write(l, 1, -1, qvtest::name_area_hex("Hall")); },
       {"AmpA", "Hall", "", "", "", ""},
       {1, 2, -1, -1, -1, -1},
       abandoned,
       "",
       "Transfer to root\\lst position 2 abandoned by a rename of position 1: its chunk 2",
       "",
       -1,
       true},
      {"another client's rename of another position between two chunks",
       2,
       -1,
       "aacaaa",
       [](NodeList& l) { write(l, 1, -1, qvtest::name_area_hex("Hall")); },
       {"AmpA", "Hall", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       "",
       "",
       "",
       0},
      {"another client's chunk out of turn between two chunks",
       2,
       3,
       "aaybaaa",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       abandoned,
       "Chunk 1 for root\\lst position 3 out of turn (its client had no transfer in progress)",
       "",
       1},
      {"its record renamed meanwhile",
       1,
       -1,
       "aacaaa",
       [](NodeList& l) { l.setNameAt(1, "Hall"); },
       {"AmpA", "Hall", "", "", "", ""},
       {1, 2, -1, -1, -1, -1},
       abandoned,
       "",
       "Transfer of New A to root\\lst position 1 abandoned at chunk 2: its record Room was renamed to Hall meanwhile"},
      {"its record written over meanwhile",
       1,
       -1,
       "acaaaa",
       [](NodeList& l) { l.setElementAt(1, "Room", pattern(16, 9).data()); },
       {"AmpA", "Room", "", "", "", ""},
       {1, 9, -1, -1, -1, -1},
       abandoned,
       "",
       "its record Room was written over meanwhile"},
      {"its record deleted meanwhile",
       1,
       -1,
       "aaaaca",
       [](NodeList& l) { l.deleteAt(1); },
       {"AmpA", "", "", "", "", ""},
       {1, -1, -1, -1, -1, -1},
       abandoned,
       "",
       "its record Room was deleted meanwhile"},
      {"a swap puts a record into the empty position",
       2,
       -1,
       "aacaaa",
       [](NodeList& l) { l.swap(2, 0); },
       {"", "Room", "AmpA", "", "", ""},
       {-1, 2, 1, -1, -1, -1},
       abandoned,
       "",
       "abandoned at chunk 2: a swap or a move put AmpA there (the empty slot it began on stands at position 0 now)"},
      {"a swap just before the last chunk",
       2,
       -1,
       "aaaaca",
       [](NodeList& l) { l.swap(2, 0); },
       {"", "Room", "AmpA", "", "", ""},
       {-1, 2, 1, -1, -1, -1},
       abandoned,
       "",
       "a swap or a move put AmpA there"},
      {"a move shifts another record into its position",
       1,
       -1,
       "acaaaa",
       [](NodeList& l) { l.move(3, 0); },
       {"", "AmpA", "Room", "", "", ""},
       {-1, 1, 2, -1, -1, -1},
       abandoned,
       "",
       "a swap or a move put AmpA there (its record Room stands at position 2 now)"},
      {"a swap and back between two chunks",
       2,
       -1,
       "aacaaa",
       [](NodeList& l) {
         l.swap(2, 0);
         l.swap(0, 2);
       },
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       "",
       ""},
      {"a swap of two other positions",
       1,
       -1,
       "aacaaa",
       [](NodeList& l) { l.swap(3, 4); },
       {"AmpA", "New A", "", "", "", ""},
       {1, 5, -1, -1, -1, -1},
       "",
       "",
       ""},
      {"a chunk lost",
       2,
       -1,
       "aaxaa",
       none,
       {"AmpA", "Room", "", "", "", ""},
       {1, 2, -1, -1, -1, -1},
       abandoned,
       "",
       "Chunk 3 for root\\lst position 2 out of turn (the list expected chunk 2 for position 2)"},
      {"its own chunk 0 again begins anew",
       2,
       -1,
       "aaAaaaaa",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       "",
       "",
       "",
       0},
      // A transfer that cannot be stored any more holds the list no longer: another link's chunk 0 gives it up (said
      // at its next chunk) and begins.
      {"its record renamed, then another client's chunk 0 there before its next chunk",
       1,
       1,
       "acbaaaabbbb",
       [](NodeList& l) { write(l, 1, -1, qvtest::name_area_hex("Hall")); },
       {"AmpA", "New B", "", "", "", ""},
       {1, 6, -1, -1, -1, -1},
       abandoned,
       "",
       "Transfer to root\\lst position 1 abandoned by another client's chunk 0, for position 1, after its record Room "
       "was renamed to Hall meanwhile: its chunk 1",
       "",
       1},
      {"its record deleted, then another client's chunk 0 there before its next chunk",
       1,
       1,
       "acbaaaabbbb",
       [](NodeList& l) { write(l, 1, -1, qvtest::name_area_hex("")); },
       {"AmpA", "New B", "", "", "", ""},
       {1, 6, -1, -1, -1, -1},
       abandoned,
       "",
       "after its record Room was deleted meanwhile",
       "",
       1},
      {"a swap puts a record into its position, then another client's chunk 0 there",
       2,
       2,
       "acbaaaabbbb",
       [](NodeList& l) { l.swap(2, 0); },
       {"", "Room", "New B", "", "", ""},
       {-1, 2, 6, -1, -1, -1},
       abandoned,
       "",
       "after a swap or a move put AmpA there",
       "",
       1},
      {"its link falls silent past the time, then another client's chunk 0",
       2,
       2,
       "aasbbbbbaaa",
       none,
       {"AmpA", "Room", "New B", "", "", ""},
       {1, 2, 6, -1, -1, -1},
       abandoned,
       "",
       "Transfer to root\\lst position 2 abandoned by another client's chunk 0, for position 2, after its client sent "
       "nothing for 11 s: its chunk 2",
       "",
       1},
      // Each chunk renews its link's time: a transfer that sends a chunk every 6 s keeps the list past 10 s in all.
      {"its link sends a chunk every 6 s, 18 s in all, then another client's chunk 0",
       2,
       2,
       "ahahahbaab",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       busy,
       "Transfer of New B to root\\lst position 2 refused: the list is taking another client's transfer (to position "
       "2, at its chunk 3)",
       "",
       1,
       false,
       "abandoned"},
      // A link that ends holds nothing: the element sent again on a new link (a new connection) is stored at once,
      // and no line names another client.
      {"its link ends, then the element sent again on a new link",
       2,
       -1,
       "aaeAaaaaa",
       none,
       {"AmpA", "Room", "New A", "", "", ""},
       {1, 2, 5, -1, -1, -1},
       "",
       "",
       "Transfer to root\\lst position 2 given up at its chunk 2: its client has gone",
       "",
       0,
       false,
       "another"},
      {"its link ends, then another client's chunk 0 there (a chunk of the first on a new link is out of turn)",
       2,
       2,
       "aaebbbbba",
       none,
       {"AmpA", "Room", "New B", "", "", ""},
       {1, 2, 6, -1, -1, -1},
       abandoned,
       "",
       "given up at its chunk 2: its client has gone",
       "",
       1},
  };
  int64_t clock = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::filesystem::remove_all(folder());
    auto list = std::make_unique<NodeList>(&root, "lst", "List", "pst_pst", 16, 6, 4, false);
    list->setClockForTest([&clock] { return clock; });
    list->setElementAt(0, "AmpA", pattern(16, 1).data());
    list->setElementAt(1, "Room", pattern(16, 2).data());
    Transfer a{c.aIndex, "New A", 5, new_change_source_id()};
    Transfer b{c.bIndex, "New B", 6, new_change_source_id()};
    const uint64_t third = new_change_source_id();
    LogCapture log;
    for (const char step : c.steps) {
      if (step == 'c') {
        ChangeSourceScope on("a client", c.changeOnA ? a.link : third);
        c.change(*list);
        continue;
      }
      if (step == 'x' || step == 'y') {
        (step == 'x' ? a : b).next++;  // a chunk lost on its way
        continue;
      }
      if (step == 'A' || step == 'B') {
        Transfer& t = step == 'A' ? a : b;
        t.first = t.told;
        t.told.clear();
        t.next = 0;
        continue;
      }
      if (step == 'e') {
        end_change_source(a.link);
        a.link = new_change_source_id();
        continue;
      }
      if (step == 's' || step == 'h') {
        clock += step == 's' ? NodeList::kTransferSilenceUs + 1000000 : NodeList::kTransferSilenceUs * 6 / 10;
        continue;
      }
      Transfer& t = step == 'a' ? a : b;
      t.last = send(*list, t);
    }
    EXPECT_EQ(a.told, c.aTold);
    EXPECT_EQ(b.told, c.bTold);
    EXPECT_EQ(b.first, c.bFirstTold);
    if (*c.logged != 0) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    if (*c.unlogged != 0) {
      EXPECT_FALSE(log.contains(c.unlogged)) << log.text();
    }
    if (c.errors >= 0) {
      const std::vector<std::string> lines = log.lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& line) { return line.find("ERROR") != std::string::npos; }),
                c.errors)
          << log.text();
    }
    // The last chunk's status: its position and no chunk expected for a transfer taken, no transfer for one given up.
    EXPECT_EQ(a.last, c.aTold.empty() ? status(*list, a.index, -1) : status(*list, -1, -1));
    if (c.bIndex >= 0) {
      EXPECT_EQ(b.last, c.bTold.empty() ? status(*list, b.index, -1) : status(*list, -1, -1));
    }
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round == 0 ? "in memory" : "after a restart");
      for (int p = 0; p < 6; p++) {
        EXPECT_EQ(list->nameAt(p), c.names[static_cast<size_t>(p)]) << "position " << p;
        const uint8_t* data = list->dataAt(p);
        if (c.seeds[static_cast<size_t>(p)] < 0) {
          EXPECT_EQ(data, nullptr) << "position " << p;
        } else if (data != nullptr) {
          EXPECT_EQ(bytes_text(std::vector<uint8_t>(data, data + 16)),
                    bytes_text(pattern(16, c.seeds[static_cast<size_t>(p)])))
              << "position " << p;
        } else {
          ADD_FAILURE() << "position " << p << " holds nothing";
        }
      }
      list.reset();
      Storage::resetForTest();
      list = std::make_unique<NodeList>(&root, "lst", "List", "pst_pst", 16, 6, 4, false);
    }
  }
}

// A client refused with list_busy that sends its chunk 0 again at once, not after the wait it was told, writes one
// line for the run of such refusals, and their count when the run ends: its chunk 0 taken, its link gone, or a refusal
// after the wait or of another element (which begins a run of its own). A client that waits as told is logged at each
// refusal. Judged by the lines of the refusals and of their counts.
TEST_F(NodeListTest, ARefusalSentAgainAtOnceIsLoggedOncePerRunWithItsCount) {
  const struct Case {
    const char* what;
    int tries;          // B's chunk 0s while A's transfer holds the list
    int64_t gap;        // the list's clock between two of them
    int movesAfter;     // B sends to position 3 after this many of them (-1: never)
    bool linkEnds;      // B's link ends, else A's transfer is stored and B's next chunk 0 taken
    int refusals;       // the refusal lines logged
    int counts;         // the count lines logged
    const char* count;  // what the last count line says, "" for none
  } cases[] = {
      {"200 sent again at once, then taken", 200, 0, -1, false, 1, 1,
       "W (NodeList): Transfer of New B to root\\lst position 2 refused 199 more times (list_busy), each sent again "
       "within 1 s of the refusal before it: its client did not wait as told"},
      {"sent again at once, then its link ends", 5, 0, -1, true, 1, 1, "position 2 refused 4 more times"},
      {"sent again half a second apart", 5, NodeList::kBusyRetryUs / 2, -1, false, 1, 1, "refused 4 more times"},
      {"sent again after the wait each time", 3, NodeList::kBusyRetryUs, -1, false, 3, 0, ""},
      {"sent again at once, to another position halfway", 6, 0, 3, false, 2, 2, "position 3 refused 2 more times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::filesystem::remove_all(folder());
    int64_t clock = 0;
    NodeList list(&root, "lst", "List", "pst_pst", 16, 6, 4, false);
    list.setClockForTest([&clock] { return clock; });
    const uint64_t a = new_change_source_id();
    const uint64_t b = new_change_source_id();
    const std::vector<uint8_t> data = pattern(16, 5);
    const auto sendA = [&](int k) {
      ChangeSourceScope on("a client", a);
      return write(list, 2, k,
                   k == 0 ? qvtest::name_area_hex("New A")
                          : hex_of(std::vector<uint8_t>(data.begin() + (k - 1) * 4, data.begin() + k * 4)));
    };
    sendA(0);
    sendA(1);
    LogCapture log;
    for (int i = 0; i < c.tries; i++) {
      ChangeSourceScope on("another client", b);
      take_write_refusal();
      write(list, c.movesAfter >= 0 && i >= c.movesAfter ? 3 : 2, 0, qvtest::name_area_hex("New B"));
      ASSERT_EQ(take_write_refusal(), NodeList::kListBusy) << i;
      clock += c.gap;
    }
    if (c.linkEnds) {
      end_change_source(b);
    } else {
      for (int k = 2; k <= 4; k++) sendA(k);
      ASSERT_EQ(list.nameAt(2), "New A");
      ChangeSourceScope on("another client", b);
      EXPECT_EQ(write(list, 2, 0, qvtest::name_area_hex("New B")), status(list, 2, 1));
    }
    const std::vector<std::string> lines = log.lines();
    const auto count = [&lines](const char* text) {
      return std::count_if(lines.begin(), lines.end(),
                           [text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("refused: the list is taking another client's transfer"), c.refusals) << log.text();
    EXPECT_EQ(count("more times (list_busy)"), c.counts) << log.text();
    if (*c.count != 0) {
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(c.count), std::string::npos) << log.text();
    }
  }
}

// A campaign of two clients into one position on links of their own, as a script sends: each sends its element in
// requests of 1 to 24 chunks, and when a request's reply holds a refusal (list_busy while the other's transfer holds
// the list, transfer_abandoned) it waits a few of the other's requests and sends the element again from chunk 0.
// Judged at every step: the position holds nothing, or one client's element whole (never parts of two), and a client
// told stored has its own element standing there, byte for byte, under its own name; both are stored within a few
// tries (no lock-out).
TEST_F(NodeListTest, TwoClientsThatSendAgainWhenToldAreBothStoredWhole) {
  constexpr int kSize = 64;
  constexpr int kChunk = 4;
  constexpr int kChunks = kSize / kChunk;
  struct Client {
    std::string name;
    std::vector<uint8_t> data;
    uint64_t link;
    int next = 0;  // the chunk its next request begins with
    int wait = 0;  // the other's requests it waits before it sends again
    int tries = 1;
    bool stored = false;
  };
  const unsigned seed = qvtest::search_number("QV_TURN_SEED", 87);
  std::mt19937 random(seed);
  int mostTries = 0;
  const int rounds = static_cast<int>(qvtest::search_number("QV_TURN_ROUNDS", 250));
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    Storage::resetForTest();
    std::filesystem::remove_all(folder());
    NodeList list(&root, "lst", "List", "pst_pst", kSize, 4, kChunk, false);
    Client clients[2] = {{"Client A", pattern(kSize, 3 + round), new_change_source_id()},
                         {"Client B", pattern(kSize, 5 + round), new_change_source_id()}};
    for (int step = 0; step < 400 && !(clients[0].stored && clients[1].stored); step++) {
      const int who = clients[0].stored ? 1 : clients[1].stored ? 0 : static_cast<int>(random() % 2);
      Client& c = clients[who];
      Client& other = clients[1 - who];
      if (other.wait > 0) other.wait--;
      if (c.wait > 0 && !other.stored) continue;
      ChangeSourceScope on(c.name, c.link);
      const int lines = 1 + static_cast<int>(random() % 24);
      bool refused = false;
      bool last = false;
      for (int k = c.next; k < c.next + lines && k <= kChunks; k++) {
        take_write_refusal();
        write(list, 1, k,
              k == 0 ? qvtest::name_area_hex(c.name)
                     : hex_of(std::vector<uint8_t>(c.data.begin() + (k - 1) * kChunk, c.data.begin() + k * kChunk)));
        refused = refused || !take_write_refusal().empty();
        last = k == kChunks;
      }
      // The position holds nothing, or one client's element whole.
      const std::string name = list.nameAt(1);
      if (!name.empty()) {
        const Client& holder = name == clients[0].name ? clients[0] : clients[1];
        ASSERT_EQ(name, holder.name);
        ASSERT_EQ(bytes_text(std::vector<uint8_t>(list.dataAt(1), list.dataAt(1) + kSize)), bytes_text(holder.data));
      }
      if (refused) {
        c.next = 0;
        c.tries++;
        c.wait = 1 + static_cast<int>(random() % 3);
        continue;
      }
      c.next += lines;
      if (last) {
        // Told stored: its own element stands there.
        c.stored = true;
        ASSERT_EQ(list.nameAt(1), c.name);
        ASSERT_EQ(bytes_text(std::vector<uint8_t>(list.dataAt(1), list.dataAt(1) + kSize)), bytes_text(c.data));
      }
    }
    EXPECT_TRUE(clients[0].stored && clients[1].stored) << "tries " << clients[0].tries << " and " << clients[1].tries;
    mostTries = std::max({mostTries, clients[0].tries, clients[1].tries});
  }
  EXPECT_LE(mostTries, 10);
}
