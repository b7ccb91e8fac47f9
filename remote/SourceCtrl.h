// The analog control source: the expression pedal, polled through a reader function that its creator supplies
// (on the PRO board a reader of the pedal's converter), reduced to one byte from 0 to 255 and sent as a one-byte
// message to the linked mappings when it moves enough to count.
//
// Ownership: built once by the board support, registered with Control under its name, never destroyed.
// Threads: tasks() runs only on "controlLoop" (Control::tasks, every 10 ms), and so does the reader.
#pragma once

#include <cstdint>
#include <functional>

#include "zuro/Control.h"

class SourceCtrl : public Source {
 public:
  SourceCtrl(const char* name, const char* label, int channel, std::function<int(int)> reader);
  // Without a reader: the position stays 0 and nothing is ever sent.
  SourceCtrl(const char* name, const char* label, int channel);

  // The first pass on its own: takes the starting position and starts the settle time.
  void initialize();
  // One pass: reads, smooths and sends the byte when the change counts.
  void tasks() override;

  // Tests: the clock the passes read (microseconds); the process clock by default.
  void setClockForTest(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  static constexpr int64_t kSettleUs = 2000000;  // nothing is sent this long after the first pass
  static constexpr int64_t kFollowUs = 1000000;  // every change is sent this long after a jump
  static constexpr int kJump = 10;               // a change of more than this many steps is a jump

 private:
  int reading();

  int channel;
  bool enabled = false;
  int smoothedValue = 0;    // about twice the reading, 0 to 8,190
  uint8_t lastByte = 0;     // the byte last taken (and the one sent)
  int64_t windowStart = 0;  // us, start of the current follow window
  int64_t startTime = 0;    // us, time of the first pass
  std::function<int(int)> reader;
  std::function<int64_t()> clock_;
};
