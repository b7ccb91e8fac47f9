// The control procedures both input scans are made of: a debounced button with long press, the latch of a
// footswitch pair, a quadrature encoder and the idle counter. Each keeps its own state; the board scans
// (InputScan.h) decide which inputs feed them and in which order they run within a frame.
//
// Threads: "eventTasks" only, through the board scans. Nothing here locks or allocates; codes go to the event
// queue with EventDispatcher::addEvent.
#pragma once

#include <cstdint>

// What the procedures read while one frame is processed: the frame's input levels and the clock. On the unit
// these are the IO array's last received frame and the monotonic clock; tests supply frames and times of their
// own.
class ScanInput {
 public:
  // Input n of the frame, 0 or 1.
  virtual int bit(int n) const = 0;
  // Microseconds; read at each comparison, so a slow frame sees the time move.
  virtual int64_t now() const = 0;

 protected:
  ~ScanInput() = default;
};

// Time a level must differ from the debounced one, without a break, before the change is taken.
constexpr int64_t kDebounceUs = 50000;
// Held longer than this, a press becomes a long press.
constexpr int64_t kLongPressUs = 1500000;
// An encoder that did not move for this long starts counting its steps afresh.
constexpr int64_t kEncoderPauseUs = 2000000;

// Codes one button queues for its gestures; kNoCode for a gesture it keeps silent about.
constexpr int kNoCode = -1;
struct ButtonCodes {
  int press;
  int release;      // released less than kLongPressUs after the press
  int longPress;    // once per press, after kLongPressUs held
  int longRelease;  // released after a long press
};
// A footswitch owns four codes from its base.
constexpr ButtonCodes footswitch_codes(int base) {
  return {base, base + 1, base + 2, base + 3};
}
// An encoder's push button uses codes 2 to 5 of the encoder's six.
constexpr ButtonCodes encoder_button_codes(int encoder_base) {
  return {encoder_base + 2, encoder_base + 3, encoder_base + 4, encoder_base + 5};
}
// A footswitch pair only reports a short press of both, at its release.
constexpr ButtonCodes pair_codes(int code) {
  return {kNoCode, code, kNoCode, kNoCode};
}

// A push button or footswitch. The level it has at the first frame counts as released for the rest of the run,
// whatever the wiring, so a switch held at start works inverted.
class ScanButton {
 public:
  // First frame: `level` becomes the released level.
  void start(bool level, int64_t now);
  // The button procedure on this frame's level.
  void step(bool raw, const ScanInput& in, const ButtonCodes& codes);
  // Makes the button follow `raw` silently in this frame (a footswitch that is part of a pair gesture); the
  // step that follows then registers nothing, and no long press can come from a press that began in the pair.
  void suppress(bool raw, int64_t now);

 private:
  bool initial_status = false;
  bool status = false;
  bool prev_status = false;
  int64_t debounce = 0;
  int64_t timer = 0;
  bool longPress_enabled = true;
};

// Whether two footswitches are down together: set in the first frame where both differ from their levels at
// start, cleared only after both have been back for more than kDebounceUs.
class PairLatch {
 public:
  void start(bool level_1, bool level_2, int64_t now);
  // The latch step on this frame's levels; returns `pressed`.
  bool step(bool level_1, bool level_2, const ScanInput& in);
  bool isPressed() const { return pressed; }

 private:
  bool initial_status_1 = false;
  bool initial_status_2 = false;
  bool pressed = false;
  int64_t debounce = 0;
};

// A quadrature encoder: one next code (base) per full phase cycle with line A ahead, one previous code
// (base + 1) per cycle the other way.
class QuadratureEncoder {
 public:
  // Phase change -> count step, indexed [previous phase * 4 + new phase]; phase = 2 * A + B.
  static constexpr int kStep[16] = {0, -1, +1, 0, +1, 0, 0, -1, -1, 0, 0, +1, 0, +1, -1, 0};

  // `a` and `b` are the levels of the encoder's A and B lines; `ccw` swaps their roles.
  static int phase(bool a, bool b, bool ccw) { return ccw ? 2 * b + a : 2 * a + b; }

  void start(int ab, int64_t now);
  void step(int ab, const ScanInput& in, int base);

 private:
  int old_ab_value = 0;
  int raw_enc_value = 0;
  int64_t pause_timer = 0;
};

// Counts frames in which the parity of the inputs that count for idle kept its value at the first count;
// queues EVENT_IDLE each time more than the threshold of such frames have passed in a row.
class IdleCounter {
 public:
  // `threshold`: frames of the board's idle time.
  void step(int parity, int threshold);

 private:
  bool started = false;
  int old_val = 0;
  int timer = 0;
};
