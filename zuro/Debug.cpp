/*
 * Times loops by storing the tick at each start and deriving two figures from it: the gap since
 * the previous start is the cycle, the gap up to the measure call is the execution time. So
 * cycle_start must come before cycle_measure in each pass. The atomics are relaxed because no
 * figure guards other data, and a reader may see fields from different passes. Reading an extreme
 * also clears it, which begins a new observation window.
 */
#include "zuro/Debug.h"

#include "porting/esp_port.h"

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
inline uint32_t tick() {
  return static_cast<uint32_t>(xthal_get_ccount());
}
// The exchange reads and clears in one step, so a value stored between a separate read and clear
// cannot be lost.
inline uint32_t take(std::atomic<uint32_t>& value) {
  return value.exchange(0, relaxed);
}
}  // namespace

CycleRecord Debug::main_cycle;
CycleRecord Debug::n_cycles[Debug::kRecords];

void CycleRecord::start(uint32_t now) {
  uint32_t cycle = now - last_start.load(relaxed);  // unsigned: right across the 32-bit wrap
  cycle_ticks.store(cycle, relaxed);
  last_start.store(now, relaxed);
  if (cycle > max_cycle_ticks.load(relaxed)) max_cycle_ticks.store(cycle, relaxed);
  uint32_t min = min_cycle_ticks.load(relaxed);
  // 0 means no minimum yet, the state left by a reset or a read, so the next cycle is taken
  // whatever its length.
  if (min == 0 || cycle < min) min_cycle_ticks.store(cycle, relaxed);
}

void CycleRecord::measure(uint32_t now) {
  uint32_t exec = now - last_start.load(relaxed);
  exec_ticks.store(exec, relaxed);
  if (exec > max_exec_ticks.load(relaxed)) max_exec_ticks.store(exec, relaxed);
  // Strictly more than the limit: 480000 ticks do not count, 480001 do. The add is atomic because
  // another thread may raise the same counter.
  if (exec > Debug::kOverrunTicks) overrun_count.fetch_add(1, relaxed);
}

void CycleRecord::reset() {
  cycle_ticks.store(0, relaxed);
  exec_ticks.store(0, relaxed);
  max_cycle_ticks.store(0, relaxed);
  min_cycle_ticks.store(0, relaxed);
  max_exec_ticks.store(0, relaxed);
  last_start.store(0, relaxed);
  overrun_count.store(0, relaxed);
}

CycleRecord* Debug::record(int i) {
  unsigned index = static_cast<unsigned>(i);
  // As unsigned, -1 becomes 4294967295, so one comparison rejects negative and too large indexes
  // alike; callers then do nothing or return 0.
  return index < static_cast<unsigned>(kRecords) ? &n_cycles[index] : nullptr;
}

void Debug::cycle_start() {
  main_cycle.start(tick());
}
void Debug::cycle_measure() {
  main_cycle.measure(tick());
}

void Debug::cycle_start_n(int i) {
  if (CycleRecord* r = record(i)) r->start(tick());
}
void Debug::cycle_measure_n(int i) {
  if (CycleRecord* r = record(i)) r->measure(tick());
}
void Debug::add_overrun_cnt_n(int i) {
  if (CycleRecord* r = record(i)) r->overrun_count.fetch_add(1, relaxed);
}

uint32_t Debug::get_overrun_cnt() {
  return main_cycle.overrun_count.load(relaxed);
}
uint32_t Debug::get_overrun_cnt_n(int i) {
  CycleRecord* r = record(i);
  return r ? r->overrun_count.load(relaxed) : 0;
}
uint32_t Debug::getCycleTicks() {
  return main_cycle.cycle_ticks.load(relaxed);
}
uint32_t Debug::getCycleTicks_n(int i) {
  CycleRecord* r = record(i);
  return r ? r->cycle_ticks.load(relaxed) : 0;
}
uint32_t Debug::getExecTicks() {
  return main_cycle.exec_ticks.load(relaxed);
}
uint32_t Debug::getExecTicks_n(int i) {
  CycleRecord* r = record(i);
  return r ? r->exec_ticks.load(relaxed) : 0;
}
uint32_t Debug::getMaxTicks(bool) {
  return take(main_cycle.max_cycle_ticks);
}
uint32_t Debug::getMaxTicks_n(int i, bool) {
  CycleRecord* r = record(i);
  return r ? take(r->max_cycle_ticks) : 0;
}
uint32_t Debug::getMinTicks(bool) {
  return take(main_cycle.min_cycle_ticks);
}
uint32_t Debug::getMinTicks_n(int i, bool) {
  CycleRecord* r = record(i);
  return r ? take(r->min_cycle_ticks) : 0;
}
uint32_t Debug::getMaxExecTicks(bool) {
  return take(main_cycle.max_exec_ticks);
}
uint32_t Debug::getMaxExecTicks_n(int i, bool) {
  CycleRecord* r = record(i);
  return r ? take(r->max_exec_ticks) : 0;
}
uint32_t Debug::getCycleTimeUs() {
  return getCycleTicks() / 1500;
}
uint32_t Debug::getCycleTimeUs_n(int i) {
  return getCycleTicks_n(i) / 1500;
}
uint32_t Debug::getExecTimeUs() {
  return getExecTicks() / 1500;
}
uint32_t Debug::getExecTimeUs_n(int i) {
  return getExecTicks_n(i) / 1500;
}

void Debug::resetAll() {
  main_cycle.reset();
  for (auto& r : n_cycles) r.reset();
}
