/*
 * Decides under one mutex which link may feed the upload. mayStart() and piece() only read who
 * owns it and when it was last heard, while started(), took() and ended() change that.
 */
#include "remote/UploadTurn.h"

bool UploadTurn::holds(uint64_t source, int64_t now, bool inProgress) const {
  // The caller already has mutex_, which is not recursive. A silence of exactly kSilenceUs still
  // holds.
  return inProgress && owner_ != 0 && owner_ != source && !gone_ && now - heard_ <= kSilenceUs;
}

bool UploadTurn::mayStart(uint64_t source, int64_t now, bool inProgress) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !holds(source, now, inProgress);
}

void UploadTurn::started(uint64_t source, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = source;
  heard_ = now;
  gone_ = false;
}

bool UploadTurn::isOwn(uint64_t source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ == source;
}

UploadTurn::Piece UploadTurn::piece(uint64_t source, int64_t now, bool inProgress) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An upload begun by no link (the unit's own callers) is anyone's, as it was before links were told apart.
  if (!inProgress || owner_ == 0 || owner_ == source) return Piece::kTaken;
  return holds(source, now, inProgress) ? Piece::kBusy : Piece::kNotOwn;
}

void UploadTurn::took(uint64_t source, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_ != 0 && owner_ == source) heard_ = now;
}

void UploadTurn::ended(uint64_t source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // owner_ stays set: at 0, another link's late piece would count as anyone's and be taken.
  if (source == owner_) gone_ = true;
}
