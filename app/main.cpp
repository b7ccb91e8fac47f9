// The unit's program. Takes no arguments; the process ends by a signal.
#include <unistd.h>

#include "esp_port.h"
#include "port_log.h"
#include "port_paths.h"

int main() {
  if (!port::platform_init()) {
    qv_printf("ERROR (%s): platform not ready, system commands are refused\n", "Main");
  }
  esp_timer_init();
#ifdef QV_PLATFORM_HOST
  qv_printf("I (%s): host simulation, data folder %s\n", "Main", port::data_dir().c_str());
#endif
  for (;;) vTaskDelay(1000000);
}
