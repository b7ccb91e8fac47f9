/*
 * Allocates the staging buffer and the three exchange slots as a single block, and does the
 * writer's half of the swap.
 */
#include "audio/PublishedFloats.h"

#include <cstdlib>
#include <cstring>

#include "audio/AlignedNew.h"

namespace qv {

PublishedFloats::PublishedFloats(int count) : count_(count) {
  // One block: staging first, then the three slots, each rounded to 16 bytes.
  const std::size_t stride = (static_cast<std::size_t>(count) + 3) / 4 * 4;
  float* block = alloc_floats16(stride * 4);
  staging_ = block;
  for (int i = 0; i < 3; i++) slots_[i] = block + stride * static_cast<std::size_t>(i + 1);
}

PublishedFloats::~PublishedFloats() {
  std::free(staging_);
}

void PublishedFloats::publish() {
  std::memcpy(slots_[back_], staging_, sizeof(float) * static_cast<std::size_t>(count_));
  // The release half of the exchange makes the copy visible before the slot index; the mask drops
  // kFresh, still set if the reader skipped that set.
  back_ = static_cast<int>(middle_.exchange(static_cast<unsigned>(back_) | kFresh, std::memory_order_acq_rel) & kSlot);
}

}  // namespace qv
