// A client's write to a setting whose file could not be read (a failing disk at the start) is kept whatever its
// value: the write of the value the unit shows (the default, as the unread file leaves it) is answered as any write,
// reaches the file while the reads still fail, and stays once they work and at the next start. A write the setting
// refuses changes nothing stored.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "remote/ComInterface.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

using remotetest::g_unreadable;
using remotetest::unreadable;

// The unit's ground-lift and volume, stored, where the protocol finds them.
struct Unit {
  Unit() {
    Storage::addItem(&lift);
    Storage::addItem(&volume);
  }
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeItem settings{&root, "settings", "Settings", "", "vfolder"};
  NodeOnOff lift{&settings, "lift", "Ground Lift", "OFF"};
  NodeFloat volume{&settings, "vol", "Volume", 0, 100, 50, "%", 0.5f, false};
};

class SettingUnreadTest : public remotetest::UnreadDiskTest {
 protected:
  std::string file(const Storable& item) { return data.read(std::string("home/storage/") + item.getStorageId()); }
  static bool stepsUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); i++) Storage::tasks();
    return done();
  }
};

std::string float_file(float value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// What the setting holds, in the form of its file.
std::string memory_of(Storable& item) {
  TreeGuard guard;
  int len = 0;
  void* bytes = item.getStorageData(&len);
  if (len < 0) return *static_cast<std::string*>(bytes) + '\0';
  return std::string(static_cast<const char*>(bytes), static_cast<size_t>(len));
}

}  // namespace

// The ground-lift stored ON and the volume 80; a start while no file can be read (the unit shows OFF and 50); a
// client's write of each row while the reads fail.
TEST_F(SettingUnreadTest, AClientsWriteOfTheShownValueIsKept) {
  const struct Case {
    const char* request;
    bool lift;          // the row writes the ground-lift, else the volume
    std::string kept;   // what the file holds after the fault, and the next start shows
    std::string error;  // the line after the echo
  } cases[] = {
      {"write root\\settings\\lift:{\"value\":\"OFF\"}", true, std::string("OFF") + '\0', ""},
      {"write root\\settings\\vol:{\"value\":50}", false, float_file(50), ""},
      // Refused (no such option, out of range): the stored value comes back.
      {"write root\\settings\\lift:{\"value\":\"MAYBE\"}", true, std::string("ON") + '\0', "error value_refused\r\n"},
      {"write root\\settings\\vol:{\"value\":500}", false, float_file(80), "error value_refused\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    {
      Unit u;
      u.lift.setValue("ON");
      u.volume.setValue(80);
      u.lift.storeStorage();
      u.volume.storeStorage();
    }
    Storage::resetForTest();
    port::nvs_set_read_fault(unreadable);
    g_unreadable = true;
    {
      Unit u;
      ASSERT_EQ(u.lift.getValue(), "OFF");
      ASSERT_EQ(u.volume.getValue(), 50.0f);
      Storable& item = c.lift ? static_cast<Storable&>(u.lift) : static_cast<Storable&>(u.volume);
      ComInterface iface(&u.root);
      EXPECT_EQ(iface.processRequest(c.request), std::string(c.request).substr(6) + "\r\n" + c.error);  // the echo
      for (int i = 0; i < 400; i++) Storage::tasks();  // the reads still fail
      EXPECT_EQ(file(item), c.kept);
      g_unreadable = false;
      EXPECT_TRUE(stepsUntil([&] { return !item.readPending() && item.getStorageStatus() == STORAGE_SYNCED; }));
      for (int i = 0; i < 400; i++) Storage::tasks();
      EXPECT_EQ(file(item), c.kept);
      EXPECT_EQ(memory_of(item), c.kept);
    }
    Storage::resetForTest();  // the next start, on a sound disk
    Unit again;
    Storable& item = c.lift ? static_cast<Storable&>(again.lift) : static_cast<Storable&>(again.volume);
    EXPECT_EQ(memory_of(item), c.kept);
  }
}
