/*
 * Turns raw levels, sampled once per frame, into queued event codes. Each part must be started
 * with the levels of the first frame, which buttons and pairs then treat as released; the idle
 * counter starts itself. The state advances only inside step, so time limits are noticed at the
 * next frame.
 */
#include "app/InputScanParts.h"

#include "zuro/Event.h"

namespace {
void queue(int code) {
  if (code != kNoCode) EventDispatcher::addEvent(code);
}
}  // namespace

void ScanButton::start(bool level, int64_t now) {
  initial_status = level;
  status = level;
  prev_status = level;
  debounce = now;
  timer = now;
  longPress_enabled = true;
}

void ScanButton::step(bool raw, const ScanInput& in, const ButtonCodes& codes) {
  // Any agreeing sample restarts the wait, so a new level counts only after differing without a
  // break for longer than kDebounceUs.
  if (raw == status) {
    debounce = in.now();
  } else if (in.now() - debounce > kDebounceUs) {
    status = raw;
  }

  if (status == initial_status) {
    if (prev_status != status) {
      queue(in.now() - timer < kLongPressUs ? codes.release : codes.longRelease);
      prev_status = status;
    }
    // Keeps following the clock while released; once pressed it stays at the press time, from
    // which the hold is measured.
    timer = in.now();
    longPress_enabled = true;
  } else {
    if (in.now() - timer > kLongPressUs && longPress_enabled) {
      queue(codes.longPress);
      longPress_enabled = false;
    }
    if (prev_status != status) {
      queue(codes.press);
      prev_status = status;
      timer = in.now();
    }
  }
}

// Making both states equal to the input leaves step no edge to report, and a held switch gives no
// long press until released.
void ScanButton::suppress(bool raw, int64_t now) {
  prev_status = raw;
  status = raw;
  debounce = now;
  longPress_enabled = false;
}

void PairLatch::start(bool level_1, bool level_2, int64_t now) {
  initial_status_1 = level_1;
  initial_status_2 = level_2;
  pressed = false;
  debounce = now;
}

// Latches as soon as both switches have moved, but lets go only after both have rested.
bool PairLatch::step(bool level_1, bool level_2, const ScanInput& in) {
  bool moved_1 = level_1 != initial_status_1;
  bool moved_2 = level_2 != initial_status_2;
  if (moved_1 || moved_2) debounce = in.now();
  if (moved_1 && moved_2) pressed = true;
  if (!moved_1 && !moved_2 && in.now() - debounce > kDebounceUs) pressed = false;
  return pressed;
}

void QuadratureEncoder::start(int ab, int64_t now) {
  old_ab_value = ab;
  raw_enc_value = 0;
  pause_timer = now;
}

void QuadratureEncoder::step(int ab, const ScanInput& in, int base) {
  int count_step = 0;
  if (ab != old_ab_value) {
    pause_timer = in.now();
    if ((ab ^ old_ab_value) == 3) {
      // Both lines changed between two frames: the direction is unknown, so the partial count is dropped.
      raw_enc_value = 0;
      old_ab_value = ab;
      return;
    }
    count_step = kStep[old_ab_value * 4 + ab];
  }
  old_ab_value = ab;

  if (in.now() - pause_timer < kEncoderPauseUs) {
    raw_enc_value += count_step;
    if (raw_enc_value > 2) {
      // A count of 3 queues the code and leaves -1, which one more step in that direction brings
      // to 0.
      raw_enc_value -= 4;
      EventDispatcher::addEvent(base);
    } else if (raw_enc_value < -2) {
      raw_enc_value += 4;
      EventDispatcher::addEvent(base + 1);
    }
  } else {
    raw_enc_value = 0;
  }
}

void IdleCounter::step(int parity, int threshold) {
  if (!started) {
    old_val = parity;
    started = true;
  }
  timer = parity == old_val ? timer + 1 : 0;
  if (timer > threshold) {
    EventDispatcher::addEvent(EVENT_IDLE);
    // Restarting the count repeats the event while the idle state lasts.
    timer = 0;
  }
}
