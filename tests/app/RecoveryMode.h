// Puts the process into recovery mode the way the launcher decides it: GPIO 40 reads 0.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/Update/Update.h"
#include "porting/host/port_host.h"

inline void enter_recovery_mode() {
  port::host::write_sim_file("sim/gpio/40", "0\n");
  Update::initialize();
  unsetenv("APP_CALLED");
  ASSERT_TRUE(Update::isRecovery());
}
