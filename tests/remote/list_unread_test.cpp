// The protocol's answers to changes that would write over stored records or an order that could not be read (a
// failing disk at the start): each is refused with its usual reply (an echo, the write status, nothing for a swap or
// a move) followed by an error line, and nothing stored changes.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "remote/ComInterface.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"

namespace {

using qvtest::name_area_hex;

std::atomic<bool> g_unreadable{false};
int unreadable(const char*) {
  return g_unreadable.load() ? EIO : 0;
}

struct Unit {
  Unit() { Storage::addItem(&preset); }
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", 4096, 4, 64, false};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeFloat rate{&app, "rate", "Rate", 0.1f, 10.0f, 1.0f, "Hz", 0.5f, false};
};

std::vector<std::string> names(NodeList& list) {
  std::vector<std::string> out;
  for (int p = 0; p < list.getElementCount(); p++) out.push_back(list.nameAt(p));
  return out;
}

class ListUnreadTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override {
    port::nvs_set_read_fault(nullptr);
    g_unreadable = false;
    Storage::resetForTest();
  }
  std::vector<std::pair<std::string, std::string>> files() { return data.storedFiles(); }
  LogCapture log;
};

}  // namespace

// Four presets stored, a start while no record and not the order can be read: a save under a new name, a rename, a
// delete, a transfer's first chunk, a swap and a move are each answered with their usual reply and an error line;
// nothing stored changes, and once the files read the four presets are there.
TEST_F(ListUnreadTest, AChangeOverWhatCouldNotBeReadIsAnsweredWithAnError) {
  {
    Unit u;
    for (int n = 0; n < 4; n++) u.preset.setValue("Keep" + std::to_string(n) + NodePreset::kSaveMarker);
  }
  Storage::resetForTest();
  port::nvs_set_read_fault(unreadable);
  g_unreadable = true;
  Unit u;
  const auto before = files();
  ComInterface iface(&u.root);
  const std::string save = "root\\app\\preset:{\"value\":\"New1\",\"save\":\"save\"}";
  const std::string rename = "dwrite root\\presets:{\"index\":1,\"chunk\":-1,\"value\":\"" + name_area_hex("R") + "\"}";
  const std::string erase = "dwrite root\\presets:{\"index\":1,\"chunk\":-1,\"value\":\"" + name_area_hex("") + "\"}";
  const std::string first = "dwrite root\\presets:{\"index\":2,\"chunk\":0,\"value\":\"" + name_area_hex("T") + "\"}";
  const std::string swap = "dswap root\\presets:{\"index\":0,\"index2\":2}";
  const std::string move = "dmove root\\presets:{\"index\":2,\"index2\":3}";
  const struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"write " + save, save + "\r\nerror preset_not_read\r\n"},
      {rename, "dwrite root\\presets:{\"index\":1,\"chunk\":-1}\r\nerror list_not_read\r\n"},
      {erase, "dwrite root\\presets:{\"index\":1,\"chunk\":-1}\r\nerror list_not_read\r\n"},
      {first, "dwrite root\\presets:{\"index\":2,\"chunk\":-1}\r\nerror list_not_read\r\n"},
      {swap, "\r\nerror list_not_read\r\n"},
      {move, "\r\nerror list_not_read\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(iface.processRequest(c.request), c.reply);
    EXPECT_EQ(files(), before);
  }
  g_unreadable = false;
  for (int i = 0; i < 20000 && (u.presets.unreadCount() > 0 || u.presets.readPending()); i++) Storage::tasks();
  EXPECT_EQ(names(u.presets), (std::vector<std::string>{"Keep0", "Keep1", "Keep2", "Keep3"}));
  // Now the same save is refused for the list being full, and a swap is taken.
  EXPECT_EQ(iface.processRequest("write " + save), save + "\r\nerror preset_list_full\r\n");
  EXPECT_EQ(iface.processRequest(swap), swap);
}
