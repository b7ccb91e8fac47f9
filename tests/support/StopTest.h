// A test of the clean stop: each starts with fresh storage and no stop begun, and leaves them so for the next.
// For test programs that link the runtime (zuro).
#pragma once

#include <functional>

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
  // Steps of the storage task until `done` holds (bounded by many rounds, never by time).
  static bool stepsUntil(const std::function<bool()>& done, int limit = 20000) {
    for (int i = 0; i < limit && !done(); i++) Storage::tasks();
    return done();
  }
  static void steps(int n) {
    for (int i = 0; i < n; i++) Storage::tasks();
  }
  LogCapture log;
};

}  // namespace qvtest
