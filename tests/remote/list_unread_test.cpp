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
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"

namespace {

using qvtest::name_area_hex;

using remotetest::g_unreadable;
using remotetest::unreadable;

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

class ListUnreadTest : public remotetest::UnreadDiskTest {
 protected:
  std::vector<std::pair<std::string, std::string>> files() { return data.storedFiles(); }
};

}  // namespace

// Four presets stored, a start while no record and not the order can be read: a save under a new name, a rename, a
// transfer's first chunk, a swap and a move are each answered with their usual reply and an error line;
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
  const std::string first = "dwrite root\\presets:{\"index\":2,\"chunk\":0,\"value\":\"" + name_area_hex("T") + "\"}";
  const std::string swap = "dswap root\\presets:{\"index\":0,\"index2\":2}";
  const std::string move = "dmove root\\presets:{\"index\":2,\"index2\":3}";
  const struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"write " + save, save + "\r\nerror preset_not_read\r\n"},
      {rename, "dwrite root\\presets:{\"index\":1,\"chunk\":-1}\r\nerror list_not_read\r\n"},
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

namespace {

// The key whose reads fail while g_unreadable is set.
std::string g_unreadable_key;
int unreadable_key(const char* key) {
  return g_unreadable.load() && g_unreadable_key == key ? EIO : 0;
}

struct Keeps {
  Keeps() {
    Storage::addItem(&preset);
    Storage::addItem(&model);
  }
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", 4096, 8, 64, false};
  NodeList models{&root, "nam_amp", "Models", "nam", 4096, 8, 1024, true};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeParList model{&app, "model", "Model", "", &models};
  NodeFloat threshold{&app, "threshold", "Threshold", -80.0f, 0.0f, -40.0f, "dB", 0.5f, false};
};

}  // namespace

// Five presets Keep0..Keep4 (thresholds -30..-34) and five models of those names, Keep1 selected in both; a start
// while the records of Keep2 cannot be read. A save under "Keep2", a rename of position 0 to it, a model's transfer
// under it and a selection of it are each answered with their usual reply and an error line, and nothing stored
// changes: once the records read, each list holds "Keep2" once, and selecting it brings its own sound.
TEST_F(ListUnreadTest, ANameThatAnUnreadRecordMayHoldIsAnsweredWithAnError) {
  const std::vector<std::string> kept = {"Keep0", "Keep1", "Keep2", "Keep3", "Keep4", "", "", ""};
  {
    Keeps u;
    for (int n = 0; n < 5; n++) {
      u.threshold.setValue(static_cast<float>(-30 - n));
      u.preset.setValue("Keep" + std::to_string(n) + NodePreset::kSaveMarker);
      u.models.setElementAt(n, "Keep" + std::to_string(n), std::vector<uint8_t>(4096, 'a' + n).data());
    }
    u.preset.setValue("Keep1");
    u.model.setValue("Keep1");
    u.preset.storeStorage();
    u.model.storeStorage();
  }
  Storage::resetForTest();
  port::nvs_set_read_fault(unreadable_key);
  g_unreadable_key = storage_key("root\\presets:2");
  g_unreadable = true;
  const std::string select = "root\\app\\preset:{\"value\":\"Keep2\"}";
  {
    Keeps u;
    EXPECT_EQ(u.presets.unreadCount(), 1);
    const auto before = files();
    ComInterface iface(&u.root);
    const std::string save = "root\\app\\preset:{\"value\":\"Keep2\",\"save\":\"save\"}";
    const std::string rename =
        "dwrite root\\presets:{\"index\":0,\"chunk\":-1,\"value\":\"" + name_area_hex("Keep2") + "\"}";
    const struct Case {
      std::string request;
      std::string reply;
    } cases[] = {
        {"write root\\app\\threshold:{\"value\":-66}", "root\\app\\threshold:{\"value\":-66}\r\n"},
        {"write " + save, save + "\r\nerror preset_not_read\r\n"},
        {rename, "dwrite root\\presets:{\"index\":0,\"chunk\":-1}\r\nerror list_not_read\r\n"},
        {"write " + select, select + "\r\nerror preset_not_read\r\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      EXPECT_EQ(iface.processRequest(c.request), c.reply);
      EXPECT_EQ(files(), before);
      EXPECT_EQ(u.preset.getValue(), "Keep1");
    }
  }
  // The models' Keep2 alone unread: a transfer under its name is refused at its first chunk, a selection of it too.
  Storage::resetForTest();
  g_unreadable_key = storage_key("root\\nam_amp:2");
  g_unreadable = true;
  Keeps m;
  EXPECT_EQ(m.models.unreadCount(), 1);
  const auto modelsBefore = files();
  ComInterface models(&m.root);
  const std::string upload =
      "dwrite root\\nam_amp:{\"index\":5,\"chunk\":0,\"value\":\"" + name_area_hex("Keep2") + "\"}";
  const std::string pick = "root\\app\\model:{\"value\":\"Keep2\"}";
  EXPECT_EQ(models.processRequest(upload),
            "dwrite root\\nam_amp:{\"index\":5,\"chunk\":-1}\r\nerror list_not_read\r\n");
  EXPECT_EQ(models.processRequest("write " + pick), pick + "\r\nerror list_not_read\r\n");
  EXPECT_EQ(m.model.getValue(), "Keep1");
  EXPECT_EQ(files(), modelsBefore);
  g_unreadable = false;
  for (int i = 0; i < 20000 && m.models.unreadCount() > 0; i++) Storage::tasks();
  EXPECT_EQ(names(m.presets), kept);
  EXPECT_EQ(names(m.models), kept);
  EXPECT_EQ(m.threshold.getValue(), -31.0f);
  EXPECT_EQ(models.processRequest("write " + select), select + "\r\n");
  EXPECT_EQ(m.threshold.getValue(), -32.0f);
  EXPECT_EQ(models.processRequest("write " + pick), pick + "\r\n");
  EXPECT_EQ(m.model.getValue(), "Keep2");
}

namespace {

// The records of both lists' position 2 fail every read while g_unreadable is set (a bad block).
int unreadable_twos(const char* key) {
  return g_unreadable.load() && (storage_key("root\\presets:2") == key || storage_key("root\\nam_amp:2") == key) ? EIO
                                                                                                                 : 0;
}

}  // namespace

// Records that never read keep their lists from taking a new name: a save under one is refused, and so is a model's
// upload. The protocol's plain delete of the unread position is refused too (its usual reply, then list_not_read):
// the record may read a moment later. The same delete sent with "unread":"discard" after "value" is the way out: it
// is answered as any delete (no error line), and then the save and the upload are taken. The browse line of each
// list names its unread positions after its other members, the names in "value" as before.
TEST_F(ListUnreadTest, OnlyTheDeleteThatSaysSoGivesUpAPositionThatNeverReads) {
  {
    Keeps u;
    for (int n = 0; n < 5; n++) {
      u.preset.setValue("Keep" + std::to_string(n) + NodePreset::kSaveMarker);
      u.models.setElementAt(n, "Keep" + std::to_string(n), std::vector<uint8_t>(4096, 'a' + n).data());
    }
  }
  Storage::resetForTest();
  port::nvs_set_read_fault(unreadable_twos);
  g_unreadable = true;
  Keeps u;
  ComInterface iface(&u.root);
  const std::string save = "root\\app\\preset:{\"value\":\"New1\",\"save\":\"save\"}";
  const std::string upload =
      "dwrite root\\nam_amp:{\"index\":6,\"chunk\":0,\"value\":\"" + name_area_hex("New2") + "\"}";
  const auto erase = [](const std::string& list, const std::string& more) {
    return "dwrite " + list + ":{\"index\":2,\"chunk\":-1,\"value\":\"" + name_area_hex("") + "\"" + more + "}";
  };
  const std::string discard = ",\"unread\":\"discard\"";
  EXPECT_NE(iface.processRequest("browse root\\presets")
                .find("\"value\":[\"Keep0\",\"Keep1\",\"\",\"Keep3\",\"Keep4\",\"\",\"\",\"\"],"),
            std::string::npos);
  EXPECT_NE(iface.processRequest("browse root\\presets").find(",\"item_type\":\"pst_pst\",\"unread\":[2]}"),
            std::string::npos);
  EXPECT_EQ(iface.processRequest("write " + save), save + "\r\nerror preset_not_read\r\n");
  EXPECT_EQ(iface.processRequest(upload), "dwrite root\\nam_amp:{\"index\":6,\"chunk\":-1}\r\nerror list_not_read\r\n");
  const auto before = files();
  for (const std::string list : {"root\\presets", "root\\nam_amp"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(iface.processRequest(erase(list, "")),
              "dwrite " + list + ":{\"index\":2,\"chunk\":-1}\r\nerror list_not_read\r\n");
    // The member on anything but a delete makes no request: nothing changes, the status does not move, and the
    // reason follows it.
    EXPECT_EQ(iface.processRequest("dwrite " + list + ":{\"index\":3,\"chunk\":-1,\"value\":\"" + name_area_hex("Z") +
                                   "\"" + discard + "}"),
              "dwrite " + list + ":{\"index\":2,\"chunk\":-1}\r\nerror request_refused\r\n");
    EXPECT_EQ(files(), before);
  }
  EXPECT_TRUE(u.presets.unreadAt(2));
  EXPECT_TRUE(u.models.unreadAt(2));
  EXPECT_TRUE(
      log.contains("ERROR (NodeList): Delete of root\\presets position 2 refused: its record could not be "
                   "read yet, and is read again until it can be; to give it up, losing what it holds, use the "
                   "Delete of its (not read) row on the display or send the delete with "
                   "\"unread\":\"discard\""))
      << log.text();

  EXPECT_EQ(iface.processRequest(erase("root\\presets", discard)), "dwrite root\\presets:{\"index\":2,\"chunk\":-1}");
  EXPECT_EQ(iface.processRequest(erase("root\\nam_amp", discard)), "dwrite root\\nam_amp:{\"index\":2,\"chunk\":-1}");
  EXPECT_EQ(iface.processRequest("browse root\\presets").find("\"unread\""), std::string::npos);
  EXPECT_EQ(iface.processRequest("write " + save), save + "\r\n");
  EXPECT_EQ(u.presets.nameAt(2), "New1");
  EXPECT_EQ(iface.processRequest(upload), "dwrite root\\nam_amp:{\"index\":6,\"chunk\":1}");
  EXPECT_EQ(u.presets.unreadCount() + u.models.unreadCount(), 0);
  // On a position that reads, the form deletes as the plain delete does.
  EXPECT_EQ(iface.processRequest(erase("root\\presets", discard)), "dwrite root\\presets:{\"index\":2,\"chunk\":-1}");
  EXPECT_EQ(u.presets.nameAt(2), "");
  EXPECT_EQ(u.presets.unreadCount(), 0);
}

// A read fault of a while (a disk that answers again) on the selected preset's record and on the selected model's:
// a client tidying positions it sees empty sends the plain delete of each, refused with list_not_read; once the disk
// answers, both records read and are selected, the preset's sound recalled, and nothing was written. The same
// deletes with "unread":"discard" give both up: their files are written empty, the preset's selection is emptied
// (its sound stays, never recalled) and the model's keeps a name that no model bears.
TEST_F(ListUnreadTest, ADeleteDuringAReadFaultOfAWhileIsRefusedUnlessItSaysDiscard) {
  for (bool giveUp : {false, true}) {
    SCOPED_TRACE(giveUp ? "with \"unread\":\"discard\"" : "plain");
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    port::nvs_set_read_fault(nullptr);
    {
      Keeps u;
      for (int n = 0; n < 5; n++) {
        u.models.setElementAt(n, "Amp" + std::to_string(n), std::vector<uint8_t>(4096, 'a' + n).data());
      }
      u.model.setValue("Amp2");
      for (int n = 0; n < 5; n++) {
        u.threshold.setValue(static_cast<float>(-30 - n));
        u.preset.setValue("Keep" + std::to_string(n) + NodePreset::kSaveMarker);
      }
      u.preset.setValue("Keep2");
      u.preset.storeStorage();
      u.model.storeStorage();
    }
    Storage::resetForTest();
    port::nvs_set_read_fault(unreadable_twos);
    g_unreadable = true;
    Keeps u;
    ComInterface iface(&u.root);
    EXPECT_EQ(u.preset.getValue(), "Keep2");
    const auto before = files();
    const std::string more = giveUp ? ",\"unread\":\"discard\"" : "";
    for (const std::string list : {"root\\presets", "root\\nam_amp"}) {
      const std::string line =
          "dwrite " + list + ":{\"index\":2,\"chunk\":-1,\"value\":\"" + name_area_hex("") + "\"" + more + "}";
      EXPECT_EQ(iface.processRequest(line),
                "dwrite " + list + ":{\"index\":2,\"chunk\":-1}" + (giveUp ? "" : "\r\nerror list_not_read\r\n"));
    }
    if (!giveUp) {
      EXPECT_EQ(files(), before);
    }
    g_unreadable = false;
    for (int i = 0; i < 20000 && u.presets.unreadCount() + u.models.unreadCount() > 0; i++) Storage::tasks();
    for (int i = 0; i < 300; i++) Storage::tasks();
    const std::vector<std::string> presets = {"Keep0", "Keep1", giveUp ? "" : "Keep2", "Keep3", "Keep4", "", "", ""};
    const std::vector<std::string> models = {"Amp0", "Amp1", giveUp ? "" : "Amp2", "Amp3", "Amp4", "", "", ""};
    EXPECT_EQ(names(u.presets), presets);
    EXPECT_EQ(names(u.models), models);
    EXPECT_EQ(u.model.getValue(), "Amp2");
    if (giveUp) {
      EXPECT_EQ(u.preset.getValue(), "");
      EXPECT_EQ(u.threshold.getValue(), -40.0f) << "never recalled, the sound stays";
      for (const std::string slot : {"root\\presets:2", "root\\nam_amp:2"}) {
        EXPECT_EQ(data.read("home/storage/" + storage_key(slot)), std::string(kListNameArea + 4096, '\0'));
      }
    } else {
      EXPECT_EQ(u.preset.getValue(), "Keep2");
      EXPECT_EQ(u.threshold.getValue(), -32.0f);
      EXPECT_EQ(files(), before);
    }
  }
}
