// A gadget sound card that tests control, standing in for ALSA under the USB audio path. It flags every use of a
// handle that is closed or not yet configured, and can be unplugged while streaming.
//
// Threads: any; the card's own state is guarded (it plays the kernel's part). Handles are never freed while the
// card lives, so a use after close is reported, not undefined.
#pragma once

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/UsbAlsaBackend.h"

namespace enginetest {

// Test controls set the fields and card calls answer from them, with m_ taken once per public
// call. A handle goes from open to configured to Running, and unplugging moves it to Disconnected.
// Misuse is counted rather than asserted, so a test reads misuses() and firstMisuse() when it is
// done.
class FakeUsbCard : public UsbAlsaBackend {
 public:
  // Slots are not reused, so this caps the opens over the card's whole life, not the handles open
  // at once.
  static constexpr int kMaxHandles = 4096;

  struct Handle {
    bool capture = false;
    bool open = false;
    bool configured = false;
    State state = State::Open;
  };

  // ---- Test controls ----
  void unplug() {
    std::lock_guard<std::mutex> lock(m_);
    for (int i = 0; i < count_; i++) {
      if (handles_[i].open) handles_[i].state = State::Disconnected;
    }
    plugged_ = false;
  }
  void plugIn() {
    std::lock_guard<std::mutex> lock(m_);
    plugged_ = true;
  }
  // The two rates change together, but a caller fetches them with separate ctlReadInteger calls
  // and may see one old and one new.
  void setRates(long capture, long playback) {
    std::lock_guard<std::mutex> lock(m_);
    capture_rate_ = capture;
    playback_rate_ = playback;
  }
  void setDelays(int64_t capture, int64_t playback) {
    std::lock_guard<std::mutex> lock(m_);
    capture_delay_ = capture;
    playback_delay_ = playback;
  }
  // The computer's audio: every read delivers these two words per frame (or -EAGAIN when not streaming).
  void setIncoming(bool streaming, int32_t left, int32_t right) {
    std::lock_guard<std::mutex> lock(m_);
    streaming_ = streaming;
    in_left_ = left;
    in_right_ = right;
  }
  void setVolume(Volume kind, long min, long max, long volume) {
    std::lock_guard<std::mutex> lock(m_);
    volume_kind_ = kind;
    vol_min_ = min;
    vol_max_ = max;
    vol_ = volume;
  }
  // Stays in force for the rest of the card's life and hits one direction only, so the other can
  // still be configured.
  void failConfigure(bool capture, ConfigStep step) {
    std::lock_guard<std::mutex> lock(m_);
    fail_capture_ = capture;
    fail_step_ = step;
    fail_configure_ = true;
  }

  int misuses() const {
    std::lock_guard<std::mutex> lock(m_);
    return misuses_;
  }
  std::string firstMisuse() const {
    std::lock_guard<std::mutex> lock(m_);
    return first_misuse_;
  }
  int openHandles() const {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (int i = 0; i < count_; i++) n += handles_[i].open ? 1 : 0;
    return n;
  }
  int openControls() const {
    std::lock_guard<std::mutex> lock(m_);
    return open_controls_;
  }
  // Counts successful opens, including handles closed since, because count_ never goes down.
  int opens() const {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }
  int transfers() const {
    std::lock_guard<std::mutex> lock(m_);
    return transfers_;
  }
  // Uses the same mask as ctlWriteInteger, so ids 1 and 5 share a slot. Reads 0 until something is
  // written.
  long lastSpeed(unsigned numid) const {
    std::lock_guard<std::mutex> lock(m_);
    return speed_[numid & 3];
  }
  // Copies 32 words, 16 stereo frames, so out must have room for all of them. They are zero before
  // the first write.
  void lastWritten(int32_t out[32]) const {
    std::lock_guard<std::mutex> lock(m_);
    std::memcpy(out, written_, sizeof written_);
  }

  // ---- Card calls ----
  int pcmOpen(Pcm* pcm, bool capture) override {
    std::lock_guard<std::mutex> lock(m_);
    // A full table looks like a missing card to the caller, and *pcm is left untouched in both
    // cases.
    if (!plugged_ || count_ == kMaxHandles) return -ENODEV;
    Handle& h = handles_[count_++];
    h.capture = capture;
    h.open = true;
    *pcm = &h;
    return 0;
  }
  void pcmClose(Pcm pcm) override {
    // Closing null is allowed and not counted, while closing the same handle twice is recorded as
    // "close closed".
    if (pcm == nullptr) return;
    std::lock_guard<std::mutex> lock(m_);
    Handle* h = check(pcm, "close", false);
    if (h != nullptr) h->open = false;
  }
  bool pcmRanges(Pcm pcm, Ranges* r) override {
    std::lock_guard<std::mutex> lock(m_);
    check(pcm, "ranges", false);
    r->rate_min = r->rate_max = 48000;
    r->channels_min = r->channels_max = 2;
    r->buffer_min = 64;
    r->buffer_max = 4096;
    return true;
  }
  // Grants the same setup whatever the caller hoped for: 48000 Hz, 2 channels and a buffer of 256
  // frames, which is 8 periods of 32.
  int pcmConfigure(Pcm pcm, ConfigStep* failed, Obtained* got) override {
    std::lock_guard<std::mutex> lock(m_);
    Handle* h = check(pcm, "configure", false);
    if (h == nullptr) return -EBADF;
    // Returns before configured is set, so a later read or write on this handle counts as a
    // misuse.
    if (fail_configure_ && h->capture == fail_capture_) {
      *failed = fail_step_;
      return -EINVAL;
    }
    h->configured = true;
    h->state = State::Prepared;
    got->rate = 48000;
    got->channels = 2;
    got->buffer = 256;
    got->period = 32;
    return 0;
  }
  State pcmState(Pcm pcm) override {
    std::lock_guard<std::mutex> lock(m_);
    Handle* h = check(pcm, "state", false);
    return h != nullptr ? h->state : State::Disconnected;
  }
  int pcmDelay(Pcm pcm, int64_t* frames) override {
    std::lock_guard<std::mutex> lock(m_);
    Handle* h = check(pcm, "delay", true);
    if (h == nullptr) return -EBADF;
    if (h->state == State::Disconnected) return -ENODEV;
    *frames = h->capture ? capture_delay_ : playback_delay_;
    return 0;
  }
  long pcmRead(Pcm pcm, int32_t* buf, int frames) override {
    std::lock_guard<std::mutex> lock(m_);
    Handle* h = check(pcm, "read", true);
    // Counted before the checks, so failed and empty transfers count too and a test can see that
    // the caller is still trying.
    transfers_++;
    if (h == nullptr) return -EBADF;
    if (h->state == State::Disconnected) return -ENODEV;
    // The state is left as it was, so a capture handle becomes Running only once audio is
    // delivered.
    if (!streaming_) return -EAGAIN;
    h->state = State::Running;
    // Samples are interleaved: frame 3 fills buf[6] and buf[7], so buf needs room for 2 * frames
    // words.
    for (int j = 0; j < frames; j++) {
      buf[2 * j] = in_left_;
      buf[2 * j + 1] = in_right_;
    }
    return frames;
  }
  long pcmWrite(Pcm pcm, const int32_t* buf, int frames) override {
    std::lock_guard<std::mutex> lock(m_);
    Handle* h = check(pcm, "write", true);
    transfers_++;
    if (h == nullptr) return -EBADF;
    if (h->state == State::Disconnected) return -ENODEV;
    h->state = State::Running;
    // Keeps at most the first 16 frames, which fill written_ exactly. A write of 8 frames replaces
    // 16 words and leaves the other 16 from before; the full frame count is reported as taken
    // either way.
    std::memcpy(written_, buf, sizeof(int32_t) * 2 * static_cast<size_t>(frames < 16 ? frames : 16));
    return frames;
  }
  int pcmPrepare(Pcm pcm) override {
    std::lock_guard<std::mutex> lock(m_);
    Handle* h = check(pcm, "prepare", true);
    // A disconnected handle cannot be prepared back to life, so recovery has to go through a new
    // open.
    if (h == nullptr || h->state == State::Disconnected) return -ENODEV;
    h->state = State::Prepared;
    return 0;
  }
  // Card calls return negative errno values, while strerror expects positive ones.
  const char* errorText(int error) override { return std::strerror(-error); }

  int ctlOpen(Ctl* ctl) override {
    std::lock_guard<std::mutex> lock(m_);
    if (!plugged_) return -ENODEV;
    *ctl = &ctl_token_;
    open_controls_++;
    return 0;
  }
  void ctlClose(Ctl ctl) override {
    std::lock_guard<std::mutex> lock(m_);
    if (ctl != nullptr) open_controls_--;
  }
  bool ctlReadInteger(Ctl, const char* name, long* value) override {
    std::lock_guard<std::mutex> lock(m_);
    if (!plugged_) return false;
    *value = std::strcmp(name, "Capture Rate") == 0 ? capture_rate_ : playback_rate_;
    return true;
  }
  int ctlWriteInteger(Ctl, unsigned numid, long value) override {
    std::lock_guard<std::mutex> lock(m_);
    if (!plugged_) return -ENODEV;
    speed_[numid & 3] = value;
    return 0;
  }
  Volume captureVolume(long* min, long* max, long* volume) override {
    std::lock_guard<std::mutex> lock(m_);
    *min = vol_min_;
    *max = vol_max_;
    *volume = vol_;
    return volume_kind_;
  }

 private:
  // Flags a use of a closed handle (and, for transfers, of one not configured). Lock held.
  Handle* check(Pcm pcm, const char* what, bool needsConfigured) {
    auto* h = static_cast<Handle*>(pcm);
    bool bad = h == nullptr || !h->open || (needsConfigured && !h->configured);
    if (bad) {
      // Only the first misuse is described, as later ones often follow from it. Null is tested
      // before closed and closed before unconfigured, so a closed handle that was never configured
      // reads "read closed".
      if (misuses_++ == 0)
        first_misuse_ = std::string(what) + (h == nullptr ? " null" : (!h->open ? " closed" : " unconfigured"));
      return nullptr;
    }
    return h;
  }

  // Mutable so that the const getters can lock it too.
  mutable std::mutex m_;
  Handle handles_[kMaxHandles];
  int count_ = 0;
  bool plugged_ = true;
  long capture_rate_ = 0;
  long playback_rate_ = 0;
  int64_t capture_delay_ = 128;
  int64_t playback_delay_ = 128;
  bool streaming_ = false;
  int32_t in_left_ = 0;
  int32_t in_right_ = 0;
  Volume volume_kind_ = Volume::Read;
  long vol_min_ = 0;
  long vol_max_ = 100;
  long vol_ = 100;
  bool fail_configure_ = false;
  bool fail_capture_ = false;
  ConfigStep fail_step_ = kStepAny;
  int misuses_ = 0;
  std::string first_misuse_;
  int transfers_ = 0;
  long speed_[4] = {0, 0, 0, 0};
  int32_t written_[32] = {};
  int ctl_token_ = 0;
  int open_controls_ = 0;
};

}  // namespace enginetest
