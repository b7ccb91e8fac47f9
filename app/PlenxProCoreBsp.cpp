#include "app/PlenxProCoreBsp.h"

#include <cstdio>

#include "app/BoardSplash.h"
#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "ui/LCD.h"
#include "zuro/DisplayPort.h"

namespace {

constexpr const char* TAG = "PlenxCore";

// Writes the clock limit into one cpufreq file; true when it was written whole (on the host never through a link
// in the data folder).
bool write_frequency(const char* unit_path) {
  return port::write_unit_file(unit_path, "1500000");
}

// Read-modify-write of a field of one register: the bits of `mask` take `value`.
void set_field(volatile uint32_t* gpio, uint32_t offset, uint32_t mask, uint32_t value) {
  volatile uint32_t* reg = gpio + offset / 4;
  *reg = (*reg & ~mask) | value;
}

}  // namespace

PlenxProCoreBsp::PlenxProCoreBsp() {
  ccw = false;
  gpio = nullptr;
  heel = 1.0f;
  toe = 0.0f;
  pedalValue = 0.0f;
  pinCpuClocks();
  idleTime = 30;
  // "systemTasks" must wait for the splash before it touches the display.
  DisplayPort::expect();
}

// The minimum first, then the maximum, which is written even when the minimum was refused.
void PlenxProCoreBsp::pinCpuClocks() {
  for (int cpu = 0; cpu < 4; cpu++) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_min_freq", cpu);
    bool minimum = write_frequency(path);
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_max_freq", cpu);
    bool maximum = write_frequency(path);
    if (!minimum || !maximum) qv_printf("ERROR (%s): Cannot set CPU%d to 1500 MHz\n", TAG, cpu);
  }
}

void PlenxProCoreBsp::initialize() {
  Cm4Bsp::initialize();
  LCD::initialize();
  LCD::set_custom_splash(PlenxProCoreBsp::splash);
  LCD::splash();
  gpio = static_cast<volatile uint32_t*>(map_peripheral(kGpioBase, kGpioLength));
  if (gpio == nullptr) {
    qv_printf("ERROR (%s): Failed to map encoder GPIO\n", TAG);
    return;
  }
  setUpButtonLines();
}

// GPIO 40, 5 and 13 (the encoders' push buttons) become inputs with pull-ups; every other line keeps its
// function and pull.
void PlenxProCoreBsp::setUpButtonLines() {
  set_field(gpio, kGpfsel4, 0x7u << 0, 0);                 // GPIO 40 input
  set_field(gpio, kPupPdnCntrl2, 0x3u << 16, 0x1u << 16);  // GPIO 40 pull-up
  set_field(gpio, kGpfsel0, 0x7u << 15, 0);                // GPIO 5 input
  set_field(gpio, kPupPdnCntrl0, 0x3u << 10, 0x1u << 10);  // GPIO 5 pull-up
  set_field(gpio, kGpfsel1, 0x7u << 9, 0);                 // GPIO 13 input
  set_field(gpio, kPupPdnCntrl0, 0x3u << 26, 0x1u << 26);  // GPIO 13 pull-up
}

void PlenxProCoreBsp::eventLoop() {
  // The button lines are read from the register block; the host brings its simulated lines in first.
  if (gpio != nullptr) refresh_peripheral_inputs(kGpioBase);
  scan.run(gpio, ccw.load(std::memory_order_relaxed), idleTime.load());
}

void PlenxProCoreBsp::splash() {
  board_splash("CORE", 148);
}
