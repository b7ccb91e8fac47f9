/*
 * Hands the engine zeroed cycles and drops what it writes, counting both; when paced, a read first
 * waits on the pacer, which start sets going afresh.
 */
#include "zuro/driver/SilentCodec.h"

#include <cstring>

SilentCodec::SilentCodec(bool paced, uint32_t cycles_per_period)
    : CodecInterface("Silent"), paced_(paced), pacer_(cycles_per_period) {}

bool SilentCodec::start(void (*)()) {
  pacer_.restart();
  return false;
}

bool SilentCodec::audioRead(float) {
  if (paced_) pacer_.waitNext();
  std::memset(&Codec::data, 0, sizeof Codec::data);
  reads_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool SilentCodec::audioWrite(float) {
  writes_.fetch_add(1, std::memory_order_relaxed);
  return true;
}
