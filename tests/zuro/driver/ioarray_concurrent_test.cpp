// The IO array's setters and readers on other threads while "eventTasks" (the test thread) moves frames through
// the SPI thread and the simulated chain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/zuro/driver/IOArrayRig.h"
#include "zuro/driver/IOArray.h"

namespace {

using iotest::Rig;

TEST(IOArrayConcurrent, SettersAndReadersWhileFramesFlow) {
  Rig rig;
  IOArray::initialize(24, 5000, 20, 32, 0, 0, 0, 0);  // 99 frames in flight
  std::atomic<bool> stop{false};
  constexpr int kToggles = 20000;

  // Two writers share the bytes of the frame, as the edition's compile and the status light do: one owns the
  // even outputs, the other the odd ones. Each ends with its outputs on and plain.
  auto writer = [](int first) {
    for (int i = 0; i < kToggles; ++i) {
      int n = first + 2 * (i % 12);
      IOArray::set_bit(n, static_cast<uint8_t>(i & 1));
      IOArray::set_pwm(n, i % 40 - 4);
    }
    for (int n = first; n < 24; n += 2) {
      IOArray::set_bit(n, 1);
      IOArray::set_pwm(n, -1);
    }
  };
  std::thread even(writer, 0);
  std::thread odd(writer, 1);
  std::atomic<long> reads{0};
  std::atomic<int> bad{0};
  std::atomic<unsigned> checksum{0};
  std::thread reader([&] {
    unsigned sum = 0;
    while (!stop.load()) {
      for (int n = 0; n < 24; ++n) bad += IOArray::get_bit(n) > 1;
      for (int pos = 0; pos < 3; ++pos) sum += IOArray::get_output_status(pos) ^ IOArray::get_byte(pos);
      reads++;
    }
    checksum = sum;
  });

  // "eventTasks": frames flow while the inputs change under them.
  uint8_t pattern = 0;
  int changes = 0;
  for (int pass = 0; pass < 30; ++pass) {
    rig.chain->setInputs({pattern, static_cast<uint8_t>(~pattern), pattern});
    pattern = static_cast<uint8_t>(pattern + 37);
    for (int r : rig.round()) changes += r == 2;
  }
  even.join();
  odd.join();
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(changes, 0);

  // Frames prepared after the writers ended carry their last word: no set or clear was lost to the other
  // writer's update of the same byte.
  rig.chain->setInputs({0x5A, 0xA5, 0x0F});
  rig.round();
  rig.round();
  EXPECT_EQ(rig.chain->outputs(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(IOArray::get_byte(0), 0x5A);
  EXPECT_EQ(IOArray::get_bit(8), 1);
  EXPECT_EQ(IOArray::get_bit(22), 0);
}

}  // namespace
