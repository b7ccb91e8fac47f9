// A test of the clean stop: each starts with fresh storage and no stop begun, and leaves them so for the next.
// For test programs that link the runtime (zuro).
#pragma once

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/ProcessStop.h"
#include "zuro/Storage.h"

namespace qvtest {

class StopTest : public DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    process_stop::resetForTest();
  }
  void TearDown() override {
    process_stop::resetForTest();
    Storage::resetForTest();
  }
  LogCapture log;
};

}  // namespace qvtest
