// The IO array on a simulated shift-register chain, for tests: the array is reset around each test and its SPI
// thread transfers on a bus of the test's own. The test thread plays "eventTasks".
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/support/WaitUntil.h"
#include "zuro/driver/IOArray.h"
#include "zuro/driver/SpiSimBus.h"

namespace iotest {

// Waits (with a generous deadline, never as a timing check) until `done` holds; false when it never did.
inline bool wait_until(const std::function<bool()>& done) {
  return qvtest::wait_until(done);
}

class Rig {
 public:
  explicit Rig(bool with_device = true) {
    if (with_device) bus.attach("/dev/spidev0.0", chain);
    IOArray::resetForTest(&bus);
  }
  ~Rig() { IOArray::resetForTest(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Collects `count` frames through has_data, in order of collection.
  std::vector<int> collect(int count) {
    std::vector<int> results;
    bool ok = wait_until([&] {
      while (static_cast<int>(results.size()) < count) {
        int r = IOArray::has_data();
        if (r == 0) return false;
        results.push_back(r);
      }
      return true;
    });
    EXPECT_TRUE(ok) << "collected " << results.size() << " of " << count << " frames";
    return results;
  }

  // One "eventTasks" round: fills the ring and collects every frame it sent. Returns the has_data results.
  std::vector<int> round() {
    int sent = 0;
    while (IOArray::task_send()) sent++;
    return collect(sent);
  }

  // Rounds until at least `frames` frames went through; the has_data results.
  std::vector<int> pump(int frames) {
    std::vector<int> results;
    while (static_cast<int>(results.size()) < frames) {
      auto more = round();
      if (more.empty()) break;
      results.insert(results.end(), more.begin(), more.end());
    }
    return results;
  }

  std::shared_ptr<ShiftRegisterChainSim> chain = std::make_shared<ShiftRegisterChainSim>(3);
  SpiSimBus bus;
};

// Level of output n in a frame of the chain's log (transmitted order).
inline int level(const std::vector<uint8_t>& frame, int n) {
  return (frame[frame.size() - 1 - n / 8] >> (n % 8)) & 1;
}

}  // namespace iotest
