#include "app/InputScan.h"

#include "porting/esp_port.h"
#include "zuro/Event.h"
#include "zuro/driver/IOArray.h"

namespace {

// The frame last collected by IOArray::has_data and the system clock.
class ArrayInput final : public ScanInput {
 public:
  int bit(int n) const override { return IOArray::get_bit(n); }
  int64_t now() const override { return esp_timer_get_time(); }
};

struct EncoderWiring {
  int base;  // first of the encoder's six codes
  int a;     // input of line A (the phase's high bit unless ccw)
  int b;     // input of line B
};

// ---- PRO wiring: every control is an input of the IO array ----
constexpr int kProFs1 = 23;
constexpr int kProFs2 = 16;
constexpr int kProFs3 = 0;
constexpr int kProFootswitchInput[] = {kProFs1, kProFs2, kProFs3};
constexpr int kProFootswitchBase[] = {EVENT_FS1_PRESS, EVENT_FS2_PRESS, EVENT_FS3_PRESS};
constexpr int kProEncoderButtonInput[] = {22, 19, 12, 10, 5};
constexpr EncoderWiring kProEncoder[] = {
    {EVENT_ENC1_NEXT, 21, 20}, {EVENT_ENC2_NEXT, 17, 18}, {EVENT_ENC3_NEXT, 13, 14},
    {EVENT_ENC4_NEXT, 11, 4},  {EVENT_ENC5_NEXT, 3, 6},
};
// Encoder lines and buttons; the footswitches do not keep the unit awake.
constexpr int kProIdleInputs[] = {5, 10, 12, 19, 22, 21, 20, 17, 18, 13, 14, 11, 4, 3, 6};

// ---- CORE wiring: footswitch and encoder lines on the IO array, encoder buttons on SoC GPIO lines ----
constexpr int kCoreFs = 0;
constexpr EncoderWiring kCoreEncoder[] = {
    {EVENT_ENC1_NEXT, 2, 4},
    {EVENT_ENC2_NEXT, 7, 5},
    {EVENT_ENC3_NEXT, 3, 6},
};
// Footswitch and encoder lines; the GPIO buttons are added to the parity separately.
constexpr int kCoreIdleInputs[] = {0, 2, 4, 5, 7, 3, 6};

// Encoder buttons 1, 2, 3: GPIO 5, 40, 13.
void core_button_levels(CoreInputScan::GpioLevels levels, bool out[3]) {
  out[0] = (levels.lev0 >> 5) & 1u;
  out[1] = (levels.lev1 >> (40 - 32)) & 1u;
  out[2] = (levels.lev0 >> 13) & 1u;
}

template <size_t N>
int parity(const ScanInput& in, const int (&inputs)[N]) {
  int p = 0;
  for (int n : inputs) p ^= in.bit(n);
  return p;
}

int encoder_phase(const ScanInput& in, const EncoderWiring& wiring, bool ccw) {
  return QuadratureEncoder::phase(in.bit(wiring.a), in.bit(wiring.b), ccw);
}

}  // namespace

int idle_threshold(int idle_time) {
  return idle_time > 0 ? IOArray::ms_to_tick(idle_time * 1000) : kIdleOff;
}

// ---------------------------------------------------------------------------------------------------------------
// PRO

void ProInputScan::run(bool ccw, int idle_time) {
  ArrayInput in;
  int idle_frames = idle_threshold(idle_time);
  while (IOArray::has_data() != 0) processFrame(in, ccw, idle_frames);
}

void ProInputScan::start(const ScanInput& in, bool ccw) {
  int64_t now = in.now();
  pair12.start(in.bit(kProFs1), in.bit(kProFs2), now);
  pair23.start(in.bit(kProFs2), in.bit(kProFs3), now);
  // A pair is a latch, not an input: it starts released whatever the switches read.
  pair12Button.start(false, now);
  pair23Button.start(false, now);
  for (int i = 0; i < kFootswitches; i++) footswitch[i].start(in.bit(kProFootswitchInput[i]), now);
  for (int i = 0; i < kEncoders; i++) {
    encoderButton[i].start(in.bit(kProEncoderButtonInput[i]), now);
    encoder[i].start(encoder_phase(in, kProEncoder[i], ccw), now);
  }
  started = true;
}

void ProInputScan::processFrame(const ScanInput& in, bool ccw, int idle_frames) {
  if (!started) start(in, ccw);

  bool fs[kFootswitches];
  for (int i = 0; i < kFootswitches; i++) fs[i] = in.bit(kProFootswitchInput[i]);

  pair12Button.step(pair12.step(fs[0], fs[1], in), in, pair_codes(EVENT_FS12));
  pair23Button.step(pair23.step(fs[1], fs[2], in), in, pair_codes(EVENT_FS23));

  // A switch taking part in a pair gesture follows its input silently.
  const bool suppressed[kFootswitches] = {pair12.isPressed(), pair12.isPressed() || pair23.isPressed(),
                                          pair23.isPressed()};
  for (int i = 0; i < kFootswitches; i++) {
    if (suppressed[i]) footswitch[i].suppress(fs[i], in.now());
    footswitch[i].step(fs[i], in, footswitch_codes(kProFootswitchBase[i]));
  }
  for (int i = 0; i < kEncoders; i++) {
    encoderButton[i].step(in.bit(kProEncoderButtonInput[i]), in, encoder_button_codes(kProEncoder[i].base));
  }
  for (int i = 0; i < kEncoders; i++) {
    encoder[i].step(encoder_phase(in, kProEncoder[i], ccw), in, kProEncoder[i].base);
  }
  if (idle_frames != kIdleOff) idle.step(parity(in, kProIdleInputs), idle_frames);
}

// ---------------------------------------------------------------------------------------------------------------
// CORE

CoreInputScan::GpioLevels CoreInputScan::readLevels(volatile uint32_t* gpio) {
  GpioLevels levels;
  if (gpio != nullptr) {
    levels.lev0 = gpio[kGplev0];
    levels.lev1 = gpio[kGplev1];
  }
  return levels;
}

void CoreInputScan::run(volatile uint32_t* gpio, bool ccw, int idle_time) {
  ArrayInput in;
  int idle_frames = idle_threshold(idle_time);
  while (IOArray::has_data() != 0) processFrame(in, readLevels(gpio), ccw, idle_frames);
}

void CoreInputScan::start(const ScanInput& in, GpioLevels levels, bool ccw) {
  int64_t now = in.now();
  bool buttons[kEncoders];
  core_button_levels(levels, buttons);
  footswitch.start(in.bit(kCoreFs), now);
  for (int i = 0; i < kEncoders; i++) {
    encoderButton[i].start(buttons[i], now);
    encoder[i].start(encoder_phase(in, kCoreEncoder[i], ccw), now);
  }
  started = true;
}

void CoreInputScan::processFrame(const ScanInput& in, GpioLevels levels, bool ccw, int idle_frames) {
  if (!started) start(in, levels, ccw);

  bool buttons[kEncoders];
  core_button_levels(levels, buttons);

  footswitch.step(in.bit(kCoreFs), in, footswitch_codes(EVENT_FS1_PRESS));
  for (int i = 0; i < kEncoders; i++) {
    encoderButton[i].step(buttons[i], in, encoder_button_codes(kCoreEncoder[i].base));
  }
  for (int i = 0; i < kEncoders; i++) {
    encoder[i].step(encoder_phase(in, kCoreEncoder[i], ccw), in, kCoreEncoder[i].base);
  }
  if (idle_frames != kIdleOff) {
    idle.step(parity(in, kCoreIdleInputs) ^ buttons[0] ^ buttons[1] ^ buttons[2], idle_frames);
  }
}
