// The unit's daisy-chained shift registers on the SoC's SPI port: every frame clocks the output levels out and
// the input levels in at once. The "IO Array SPI" thread runs the transfers back to back; "eventTasks" prepares
// outgoing frames (tasks) and collects received ones (has_data, from the board's event loop).
//
// Threads: the setters and get_bit may be called from any thread; everything else is "eventTasks" only. The
// output levels, the PWM duties and the last received inputs are relaxed atomics, so a reader on another thread
// may see a frame half updated but never a torn value; the transfer records go back and forth between the two
// threads through lock-free queues. Buffers are allocated once by initialize and live until the process ends.
#pragma once

#include <cstdint>

class SpiBus;

class IOArray {
 public:
  // Sizes the frames for `max_io` inputs and outputs, starts the SPI thread and registers tasks() with the
  // event loop. The last four arguments are not read. Returns 1; a second call only warns.
  static int initialize(int max_io, int scan_freq, int queue_ms, int pwm_depth, int, int, int, int);
  // Fills the transfer ring with output frames until it is full.
  static void tasks();
  // Prepares the frame of the next ring slot; false when the ring is full.
  static bool task_send();
  // Collects one received frame: 0 none, 1 unchanged inputs, 2 at least one input byte changed.
  static int has_data();

  static int get_bit(int n);
  static uint8_t get_byte(int pos);
  static uint8_t in_get(int n);
  static void set_bit(int n, uint8_t value);
  static void set_byte(int index, uint8_t value);
  static void set_pwm(int n, int duty);
  static void set_pwm_depth(int depth);
  static uint8_t get_output_status(int pos);
  static int get_max_io();
  static int get_max_pwm();
  static int ms_to_tick(int ms);

  // Body of the "IO Array SPI" thread; never returns.
  static void ioctl_tasks(void*);

  // Tests: stops the SPI thread, frees the ring and returns to the state of a fresh process; the next initialize
  // transfers on `bus` (null: this platform's bus). Call it only while no other thread uses the array.
  static void resetForTest(SpiBus* bus = nullptr);
  // Tests: the PWM duty of output n (-1 when not modulated or out of range).
  static int pwmForTest(int n);
};
