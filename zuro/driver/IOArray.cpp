#include "zuro/driver/IOArray.h"

#include <concurrentqueue/concurrentqueue.h>
#include <linux/spi/spidev.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/BoardServices.h"
#include "zuro/driver/SpiBus.h"

namespace {

constexpr const char* TAG = "IO Array";
constexpr const char* kDevice = "/dev/spidev0.0";
constexpr int kQueueCapacity = 1024;
constexpr int kThreadStack = 1048576;
constexpr int kThreadPriority = 40;  // SCHED_FIFO
constexpr int kThreadCore = 0;
constexpr int kIdleSleepUs = 10000;
constexpr int kDefaultPwmDepth = 256;

using TransferQueue = moodycamel::ConcurrentQueue<spi_ioc_transfer*>;

// Created at static initialisation and never destroyed: the SPI thread may still be running at exit.
TransferQueue* const txQueue = new TransferQueue(kQueueCapacity);  // "eventTasks" -> SPI thread
TransferQueue* const rxQueue = new TransferQueue(kQueueCapacity);  // SPI thread -> "eventTasks"

// Published by initialize (release) before any other thread reads the sizes and buffers below.
std::atomic<bool> initialized{false};

// Set once by initialize, read-only afterwards.
int block_size = 0;
int max_io = 0;
int scan_freq = 0;
int freq = 0;
int queue_size = 0;

// "eventTasks" only.
bool running = false;
int start = 0;
int end = 0;
int pwm_counter = 0;
uint8_t* input_buffer = nullptr;   // queue_size x block_size, receive buffer of each slot
uint8_t* output_buffer = nullptr;  // queue_size x block_size, transmit buffer of each slot
spi_ioc_transfer* buffer = nullptr;

// Shared between threads (see the header).
std::atomic<int> pwm_depth{kDefaultPwmDepth};
std::atomic<uint8_t>* input_status = nullptr;   // block_size, byte 0 first received
std::atomic<uint8_t>* output_status = nullptr;  // block_size, byte 0 first transmitted
std::atomic<int>* pwm_status = nullptr;         // max_io, by bit position of the transmitted frame

// Written by the SPI thread (and cleared by resetForTest once that thread has ended).
std::atomic<int> spi_fd{-1};
// When the last frame went through the chain (esp_timer_get_time): stamped by the SPI thread before the frame is
// handed back, so the frame's collector sees a time at least as late as that frame's.
std::atomic<int64_t> last_frame_us{0};

// Test control of the SPI thread's life; in the unit it runs until the process ends.
SpiBus* test_bus = nullptr;
std::atomic<bool> stop_requested{false};
std::atomic<int> spi_threads{0};

bool is_power_of_two(int n) {
  return n >= 1 && (n & (n - 1)) == 0;
}

bool ready() {
  return initialized.load(std::memory_order_acquire);
}

// Index into the transmitted frame of output n.
int output_byte(int n) {
  return block_size - 1 - n / 8;
}

}  // namespace

int IOArray::initialize(int max_io_, int scan_freq_, int queue_ms, int pwm_depth_, int, int, int, int) {
  if (ready()) {
    qv_printf("W (%s): already initialized\n", TAG);
    return 1;
  }
  start = end = 0;
  block_size = (max_io_ + 7) / 8;
  max_io = 8 * block_size;
  scan_freq = scan_freq_;
  freq = max_io * scan_freq;
  pwm_depth.store(kDefaultPwmDepth, std::memory_order_relaxed);
  const long long frames = static_cast<long long>(scan_freq_) * queue_ms;
  queue_size = frames < 2000 ? 2 : static_cast<int>(frames / 1000);

  input_buffer = new uint8_t[static_cast<size_t>(queue_size) * block_size]();
  output_buffer = new uint8_t[static_cast<size_t>(queue_size) * block_size]();
  buffer = new spi_ioc_transfer[queue_size]();
  input_status = new std::atomic<uint8_t>[block_size]();
  output_status = new std::atomic<uint8_t>[block_size]();
  pwm_status = new std::atomic<int>[max_io]();
  for (int p = 0; p < max_io; ++p) pwm_status[p].store(-1, std::memory_order_relaxed);

  spi_threads.fetch_add(1);
  TaskHandle_t handle{};
  if (xTaskCreatePinnedToCore(&IOArray::ioctl_tasks, "IO Array SPI", kThreadStack, nullptr, kThreadPriority, &handle,
                              kThreadCore) != 0) {
    spi_threads.fetch_sub(1);  // the porting layer has logged why
  }

  if (is_power_of_two(pwm_depth_)) {
    pwm_depth.store(pwm_depth_, std::memory_order_relaxed);
  } else {
    qv_printf("W (%s): pwm depth must be a power of 2\n", TAG);
  }
  qv_printf("I (%s): Initialized freq = %d, max_io = %d, queue = %d\n", TAG, freq, max_io, queue_size);
  initialized.store(true, std::memory_order_release);
  BoardServices::set(BoardService::IoArray, &IOArray::tasks);
  return 1;
}

void IOArray::tasks() {
  if (!ready()) return;
  while (task_send()) {
  }
  running = true;
}

bool IOArray::task_send() {
  if (!ready()) return false;
  if ((end + 1) % queue_size == start) return false;
  if (end == start && running) {
    // Every queued frame has come back: the SPI thread has had nothing to clock since the last one and idles until
    // it finds this one. Nothing is dropped or sent twice; the chain keeps the last frame latched meanwhile.
    const int64_t still_ms = (esp_timer_get_time() - last_frame_us.load(std::memory_order_acquire)) / 1000;
    qv_printf(
        "W (%s): no frame for %lld ms, the event task came late: the outputs kept their last levels and the inputs "
        "were not read meanwhile; no frame was dropped or repeated\n",
        TAG, static_cast<long long>(still_ms));
  }

  uint8_t* tx = output_buffer + static_cast<size_t>(end) * block_size;
  uint8_t* rx = input_buffer + static_cast<size_t>(end) * block_size;
  spi_ioc_transfer& t = buffer[end];
  t = spi_ioc_transfer{};
  t.tx_buf = reinterpret_cast<uintptr_t>(tx);
  t.rx_buf = reinterpret_cast<uintptr_t>(rx);
  t.len = static_cast<uint32_t>(block_size);
  t.speed_hz = static_cast<uint32_t>(freq);
  t.delay_usecs = 0;
  t.bits_per_word = 8;

  for (int i = 0; i < block_size; ++i) tx[i] = output_status[i].load(std::memory_order_relaxed);
  // Software PWM: a modulated output keeps its level during the first `duty` frames of every period.
  for (int p = 0; p < max_io; ++p) {
    int duty = pwm_status[p].load(std::memory_order_relaxed);
    if (duty >= 0 && pwm_counter >= duty) tx[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
  }

  txQueue->enqueue(&t);
  end = (end + 1) % queue_size;
  pwm_counter = (pwm_counter + 1) % pwm_depth.load(std::memory_order_relaxed);
  return true;
}

int IOArray::has_data() {
  if (!ready()) return 0;
  spi_ioc_transfer* t = nullptr;
  if (!rxQueue->try_dequeue(t)) return 0;
  const auto* rx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(t->rx_buf));
  bool changed = false;
  for (int i = 0; i < block_size; ++i) {
    if (rx[i] != input_status[i].load(std::memory_order_relaxed)) {
      input_status[i].store(rx[i], std::memory_order_relaxed);
      changed = true;
    }
  }
  start = (start + 1) % queue_size;
  return changed ? 2 : 1;
}

int IOArray::get_bit(int n) {
  if (!ready() || n < 0 || n / 8 >= block_size) return 0;
  return (input_status[n / 8].load(std::memory_order_relaxed) >> (n % 8)) & 1;
}

uint8_t IOArray::get_byte(int pos) {
  if (!ready() || pos < 0 || pos >= block_size) return 0;
  return input_status[pos].load(std::memory_order_relaxed);
}

uint8_t IOArray::in_get(int n) {
  if (!ready() || n < 0 || n >= 8) return 0;
  return (input_status[0].load(std::memory_order_relaxed) >> n) & 1;
}

void IOArray::set_bit(int n, uint8_t value) {
  if (!ready() || n < 0 || n >= max_io) return;
  // Read-modify-write as one atomic step: the edition's compile and "eventTasks" set bits of the same byte.
  const auto mask = static_cast<uint8_t>(1u << (n % 8));
  if (value != 0) {
    output_status[output_byte(n)].fetch_or(mask, std::memory_order_relaxed);
  } else {
    output_status[output_byte(n)].fetch_and(static_cast<uint8_t>(~mask), std::memory_order_relaxed);
  }
}

void IOArray::set_byte(int index, uint8_t value) {
  if (!ready() || index < 0 || index >= block_size) return;
  output_status[block_size - 1 - index].store(value, std::memory_order_relaxed);
}

void IOArray::set_pwm(int n, int duty) {
  if (!ready() || n < 0 || n >= max_io) return;
  pwm_status[8 * output_byte(n) + n % 8].store(duty, std::memory_order_relaxed);
}

void IOArray::set_pwm_depth(int depth) {
  if (is_power_of_two(depth)) {
    pwm_depth.store(depth, std::memory_order_relaxed);
  } else {
    qv_printf("W (%s): pwm depth must be a power of 2\n", TAG);
  }
}

uint8_t IOArray::get_output_status(int pos) {
  if (!ready() || pos < 0 || pos >= block_size) return 0;
  return output_status[pos].load(std::memory_order_relaxed);
}

int IOArray::get_max_io() {
  return ready() ? max_io : 0;
}

int IOArray::get_max_pwm() {
  return pwm_depth.load(std::memory_order_relaxed);
}

int IOArray::ms_to_tick(int ms) {
  if (!ready()) return 0;
  return static_cast<int>(static_cast<long long>(ms) * scan_freq / 1000);
}

void IOArray::ioctl_tasks(void*) {
  SpiBus& bus = test_bus != nullptr ? *test_bus : spi_platform_bus();
  int fd = bus.open(kDevice);
  spi_fd.store(fd, std::memory_order_relaxed);
  if (fd < 0) qv_printf("ERROR (%s): Open SPI error\n", TAG);

  uint8_t mode = SPI_MODE_2;
  if (bus.writeMode(fd, mode) < 0) {
    int e = errno;
    qv_printf("ERROR (%s): SPI mode set error %s - %d %d\n", TAG, strerror(e), e, fd);
  }
  if (bus.readMode(fd, &mode) < 0) {
    int e = errno;
    qv_printf("ERROR (%s): SPI mode read set error %s - %d %d\n", TAG, strerror(e), e, fd);
  }

  // A failed transfer is dropped: its slot is never collected, so with a device that keeps failing the ring
  // fills up once and stays full.
  while (!stop_requested.load(std::memory_order_acquire)) {
    spi_ioc_transfer* t = nullptr;
    if (!txQueue->try_dequeue(t)) {
      vTaskDelay(kIdleSleepUs);
      continue;
    }
    if (bus.transfer(fd, t) < 1) {
      qv_printf("ERROR (%s): Transmission error\n", TAG);
      continue;
    }
    last_frame_us.store(esp_timer_get_time(), std::memory_order_release);
    rxQueue->enqueue(t);
  }
  if (fd >= 0) bus.close(fd);
  spi_fd.store(-1, std::memory_order_relaxed);
  spi_threads.fetch_sub(1, std::memory_order_release);
}

void IOArray::resetForTest(SpiBus* bus) {
  BoardServices::set(BoardService::IoArray, nullptr);
  stop_requested.store(true, std::memory_order_release);
  while (spi_threads.load(std::memory_order_acquire) > 0) vTaskDelay(1000);
  stop_requested.store(false, std::memory_order_relaxed);

  spi_ioc_transfer* t = nullptr;
  while (txQueue->try_dequeue(t)) {
  }
  while (rxQueue->try_dequeue(t)) {
  }
  initialized.store(false, std::memory_order_relaxed);
  delete[] input_buffer;
  delete[] output_buffer;
  delete[] buffer;
  delete[] input_status;
  delete[] output_status;
  delete[] pwm_status;
  input_buffer = output_buffer = nullptr;
  buffer = nullptr;
  input_status = output_status = nullptr;
  pwm_status = nullptr;
  block_size = max_io = scan_freq = freq = queue_size = 0;
  running = false;
  start = end = pwm_counter = 0;
  pwm_depth.store(kDefaultPwmDepth, std::memory_order_relaxed);
  spi_fd.store(-1, std::memory_order_relaxed);
  last_frame_us.store(0, std::memory_order_relaxed);
  test_bus = bus;
}

int IOArray::pwmForTest(int n) {
  if (!ready() || n < 0 || n >= max_io) return -1;
  return pwm_status[8 * output_byte(n) + n % 8].load(std::memory_order_relaxed);
}
