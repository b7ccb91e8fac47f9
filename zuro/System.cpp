/*
 * Builds the top of the tree in one pass and then hands out its nodes. initialize() takes the
 * launcher decision first, then creates parents before children, and sets the initialized flag
 * last. The node accessors and getName() test that flag and not the pointers, which are already
 * set while the tree is still incomplete.
 */
#include "zuro/System.h"

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/DeviceIdentity.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"

namespace {
constexpr const char* TAG = "System";
}

NodeItem* System::root = nullptr;
NodeItem* System::app = nullptr;
NodeItem* System::system = nullptr;
NodeItem* System::name = nullptr;
NodeItem* System::alias = nullptr;
NodeItem* System::arch = nullptr;
NodeItem* System::upd = nullptr;
std::atomic<bool> System::initialized{false};

namespace {
// Both hooks stay null until setLauncher() copies a set in, so initialize() tests each before
// calling it.
System::Launcher g_launcher;
}

void System::setLauncher(const Launcher& launcher) {
  g_launcher = launcher;
}

// There is no guard against a second call, which would build another tree and overwrite the
// pointers.
void System::initialize() {
  // Every time stamp counts from here.
  esp_timer_init();
  // May run the application as a child and wait for it; decides recovery mode.
  if (g_launcher.decide != nullptr) g_launcher.decide();

  root = new NodeItem(nullptr, "root", "", "", "system");
  app = new NodeItem(root, "app", "Application", "", "system");
  system = new NodeItem(root, "sys", "System", "", "system");
  tree_anchors::publish(root, app, system);
  name = new NodeItem(system, "_name", "Name", "Quobe Device", "system");
  alias = new NodeItem(system, "alias", "Alias", "", "string");
  arch = new NodeItem(system, "_arch", "Arch", "CM4", "system");
  // Asked only after decide() has run, since that call settles recovery mode. A null answer leaves
  // upd null and creates no "_upd" node.
  const char* update_format = g_launcher.updateFormat != nullptr ? g_launcher.updateFormat() : nullptr;
  if (update_format != nullptr) {
    upd = new NodeItem(system, "_upd", "Update", update_format, "system");
  }
  // Loading happens inside this call, so a stored alias replaces the empty default here.
  Storage::addItem(alias);
  new NodeItem(system, "_author", "Author", "Quobe team", "system");
  new NodeItem(system, "_ver", "Version", "1.0", "system");
  new NodeItem(system, "_logo", "Logo", "", "system");

  // Must come before the "_id" node, which takes its value from getID() at construction.
  DeviceIdentity::fill();
  new NodeItem(system, "_id", "Id", DeviceIdentity::getID(), "system");

  // The login service adds its password node "pwd" here (Security::initialize with the system folder), once
  // the remote control brings it.

  initialized = true;
}

NodeItem* System::rootNode() {
  if (!initialized) {
    qv_printf("ERROR (%s): System must be initialized before using root node\n", TAG);
    return nullptr;
  }
  return root;
}

NodeItem* System::appNode() {
  if (!initialized) {
    qv_printf("ERROR (%s): System must be initialized before using app node\n", TAG);
    return nullptr;
  }
  return app;
}

NodeItem* System::systemNode() {
  if (!initialized) {
    qv_printf("ERROR (%s): System must be initialized before using system node\n", TAG);
    return nullptr;
  }
  return system;
}

std::string System::getName() {
  if (!initialized) {
    qv_printf("ERROR (%s): System must be initialized before getting name\n", TAG);
    return "";
  }
  return name->getValue();
}

// Reads the identity directly rather than the "_id" node, so it doesn't depend on the initialized
// flag.
std::string System::getID() {
  return DeviceIdentity::getID();
}
