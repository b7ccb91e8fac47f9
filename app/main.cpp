// The unit's program: turns the process into the running unit, then sleeps for ever. Takes no arguments; the
// process ends by a signal (SIGTERM, SIGINT and SIGHUP after saving the pending settings) or by the crash handler.
// Everything constructed here lives until the process ends.
#include <signal.h>

#include "app/PlenxCore.h"
#include "app/PlenxCoreUpdater.h"
#include "app/PlenxPro.h"
#include "app/PlenxProUpdater.h"
#include "app/Update/Update.h"
#include "app/UpdateHooks.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioUSB.h"
#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "porting/port_terminal.h"
#include "remote/BleUartLink.h"
#include "remote/Bluetooth.h"
#include "remote/ComInterface.h"
#include "remote/Security.h"
#include "remote/Serial.h"
#include "remote/Wifi.h"
#include "ui/pages/PowerMonitor.h"
#include "zuro/NodeItem.h"
#include "zuro/ProcessStop.h"
#include "zuro/Startup.h"
#include "zuro/System.h"
#include "zuro/SystemLoops.h"

int main() {
  // Whoever reads the unit's output (`make run | tee run.log`, `| grep -m1`, `less`, an SSH session without a
  // terminal) is not part of its life: once that reader has ended, a log line is a write that fails (EPIPE) and is
  // dropped, never a SIGPIPE that ends the launcher or the application, or cuts their clean stop short. First of
  // all, so that no line of the start can end it. The commands the unit starts (the stand-ins on the host, the
  // setup shell) keep it ignored as well: they write to the same output (their standard error), and a line of
  // theirs that cannot be shown must not cut short the work the unit asked of them.
  signal(SIGPIPE, SIG_IGN);
  // Host: the data folder and the stand-ins of the system commands; on the unit there is nothing to prepare.
  if (!port::platform_init()) {
    qv_printf("ERROR (%s): platform not ready, system commands are refused\n", "Main");
  }
  // Host: one unit runs on a data folder at a time, started by `make run` or directly; a launcher's application
  // keeps the lock its launcher holds.
  if (!port::hold_data_folder(Update::calledByLauncher() ? "application" : "launcher")) return 1;
  // A closed window stops the unit cleanly also when its hang-up reached only `make` (the window's own command).
  port::watch_terminal_hangup();

  if (lock_memory() != 0) qv_printf("ERROR (%s): Continuing without memory locking...\n\n", "MemLock");
  install_crash_handler();

  // The lower layers reach the launcher and the image upload through these.
  install_launcher_hook();
  install_image_upload_hook();

  // Clock, launcher decision (a launcher returns from here only after its application has ended), system
  // tree, device identity.
  System::initialize();
  // From here on SIGTERM, SIGINT and SIGHUP save every pending setting before the process ends; the Bluetooth link
  // leaves SIGINT to this and is taken down as one step of the stop.
  ble_set_catch_sigint(false);
  process_stop::addHook(ble_stop);
  process_stop::install();
  // The login password node root\sys\pwd, before any command interface exists.
  Security::initialize(System::systemNode());

  Edition edition = probe_edition();

  // The top object on "app" and "root": it registers its audio blocks and builds its node tree, board support
  // and first page. Kept only through the registries it joins.
  NodeItem* app = System::appNode();
  Node* root = System::rootNode();
  if (Update::isRecovery()) {
    if (edition == Edition::Pro) {
      new PlenxProUpdater(app, root);
    } else {
      new PlenxCoreUpdater(app, root);
    }
  } else if (edition == Edition::Pro) {
    new PlenxPro(app, root);
  } else {
    new PlenxCore(app, root);
  }

  // The home pages' power state, queried away from the display thread.
  if (!Update::isRecovery()) PowerMonitor::start();

  AudioUSB::initialize();
  AudioProcessor::audioInitialize(true);

  xTaskCreatePinnedToCore(system_tasks, "systemTasks", 4096, nullptr, 0, nullptr, 0);
  // A SCHED_FIFO thread on PRO; on CORE it inherits the main thread's scheduling.
  xTaskCreatePinnedToCore(event_tasks, "eventTasks", 4096, nullptr, edition == Edition::Pro ? 30 : 0, nullptr, 0);

  // The remote interfaces, in this order, in normal and recovery mode alike: Bluetooth (root, root\sys\_name),
  // Serial and Wifi; then "comTasks" serves them.
  Node* name = root->pathToNode("root\\sys\\_name");
  new Bluetooth(root, name);
  new Serial(root, "/dev/ttyGS0", 0, 0);
  new Wifi(root, name, 8080);
  xTaskCreatePinnedToCore(Com::com_tasks, "comTasks", 1048576, nullptr, 0, nullptr, 0);

  xTaskCreatePinnedToCore(info_tasks, "infoTasks", 4096, nullptr, 0, nullptr, 0);

  for (;;) vTaskDelay(1000000);
}
