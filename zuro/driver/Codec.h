// The codec registry: the drivers that can supply the audio cycles, the one selected, and the cycle buffer the
// whole audio engine works on.
//
// Threads: `Codec::initialize` / `search` / `addInterface` run once on the board start-up thread; the audio
// thread waits until `getActiveCodec()` is set and is then the only user of the active driver and of `data`.
#pragma once

#include <atomic>
#include <vector>

#include "zuro/driver/AudioCycle.h"

// One codec driver. The declaration order of the virtual operations is the order the drivers rely on.
class CodecInterface {
 public:
  explicit CodecInterface(const char* driver_name) : name(driver_name) {}
  CodecInterface(const CodecInterface&) = delete;
  CodecInterface& operator=(const CodecInterface&) = delete;

  // Detects and prepares the device; true when present. Board start-up thread.
  virtual bool initialize() = 0;
  // Audio thread: fills Codec::data with one cycle and returns true, or returns false at once when no cycle
  // is ready. Real-time safe: no allocation, lock or blocking I/O.
  virtual bool audioRead(float gain) { return false; }
  // Audio thread: sends Codec::data. Real-time safe.
  virtual bool audioWrite(float gain) { return false; }
  // Audio thread, once, before the first read. `callback` runs a cycle, for drivers that drive the cycle
  // themselves. Returns true on FAILURE.
  virtual bool start(void (*callback)()) { return false; }
  virtual void initializeIO() {}
  virtual ~CodecInterface() = default;
  virtual void setInputGain(int, int) = 0;

  const char* name;  // the driver's name and log tag
};

class Codec {
 public:
  // Registers this platform's drivers (the PCM/I2S driver on the unit, the host codec the user chose in the
  // host simulation) and runs search().
  static void initialize();
  // Appends a driver; null and a driver already listed are ignored.
  static void addInterface(CodecInterface* iface);
  // Selects the first registered driver whose initialize() succeeds.
  static void search();
  static CodecInterface* getActiveCodec() { return active_codec.load(std::memory_order_acquire); }
  static AudioCycle* getAudio() { return &data; }
  // Audio thread, only once a codec is active.
  static bool audioRead(float gain) { return active_codec.load(std::memory_order_relaxed)->audioRead(gain); }
  static bool audioWrite(float gain) { return active_codec.load(std::memory_order_relaxed)->audioWrite(gain); }

  // Empties the registry and the cycle buffer (tests).
  static void clear();

  static std::vector<CodecInterface*> ifaces;  // registration order; drivers live for the whole process
  static std::atomic<CodecInterface*> active_codec;
  static AudioCycle data;
};
