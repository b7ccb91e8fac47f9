#include "zuro/driver/WavCodec.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/driver/CodecWords.h"
#include "zuro/driver/SilentCodec.h"

namespace {
constexpr const char* TAG = "WAV";
constexpr sf_count_t kLoadChunkFrames = 4096;
}  // namespace

WavCodec::WavCodec(std::string input, std::string output, Pace pace, bool writer_thread)
    : CodecInterface("WAV"),
      input_path_(std::move(input)),
      output_path_(std::move(output)),
      pace_(pace),
      writer_thread_(writer_thread) {}

WavCodec::~WavCodec() {
  stop_writer_.store(true, std::memory_order_release);
  while (writer_running_.load(std::memory_order_acquire)) usleep(1000);
  finish();
}

bool WavCodec::initialize() {
  if (!input_.empty()) return true;
  if (!loadInput()) return false;
  if (!output_path_.empty()) {
    if (!outputCreatable()) {
      input_.clear();
      return false;
    }
    recording_ = true;
    if (writer_thread_) {
      writer_running_.store(true, std::memory_order_release);
      if (xTaskCreatePinnedToCore(&WavCodec::writer_task, "wavWriter", 4096, this, 0, nullptr, 0) != 0) {
        writer_running_.store(false, std::memory_order_release);
        qv_printf("ERROR (%s): cannot start the writer of %s\n", TAG, output_path_.c_str());
        input_.clear();
        return false;
      }
    }
  } else {
    closed_.store(true, std::memory_order_release);
  }
  // Nothing is recorded yet: the recording is announced when its file is created (drain). Recovery mode, which
  // never starts the engine, selects this codec without an output (host_audio_codecs), so that the line below
  // promises a recording only to a process that runs the engine.
  qv_printf("I (%s): playing %s (%llu frames, %s)%s%s%s\n", TAG, input_path_.c_str(),
            static_cast<unsigned long long>(input_frames_), pace_ == Pace::Fast ? "as fast as possible" : "real time",
            output_path_.empty() ? "" : "; ", output_path_.c_str(),
            output_path_.empty() ? "" : " is written once the engine starts");
  return true;
}

bool WavCodec::loadInput() {
  SF_INFO info{};
  SNDFILE* in = sf_open(input_path_.c_str(), SFM_READ, &info);
  if (in == nullptr) {
    qv_printf("ERROR (%s): cannot open %s: %s\n", TAG, input_path_.c_str(), sf_strerror(nullptr));
    return false;
  }
  if (info.samplerate != AudioCycle::kSampleRate || info.channels < 1) {
    qv_printf("ERROR (%s): %s: %d Hz, %d channels; 48000 Hz needed\n", TAG, input_path_.c_str(), info.samplerate,
              info.channels);
    sf_close(in);
    return false;
  }
  uint64_t frames = info.frames > 0 ? static_cast<uint64_t>(info.frames) : 0;
  if (frames > kMaxInputFrames) {
    qv_printf("W (%s): %s: only the first %llu frames are played\n", TAG, input_path_.c_str(),
              static_cast<unsigned long long>(kMaxInputFrames));
    frames = kMaxInputFrames;
  }
  const uint64_t cycles = (frames + AudioCycle::kFrames - 1) / AudioCycle::kFrames;
  input_.assign(cycles * 2 * AudioCycle::kFrames, 0);

  // Converted once here, as a converter would deliver them: the engine sees the same words on the host as on
  // the unit (NaN and out-of-range samples of a float file become safe words).
  std::vector<float> chunk(static_cast<size_t>(kLoadChunkFrames) * info.channels);
  uint64_t done = 0;
  while (done < frames) {
    sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(kLoadChunkFrames, frames - done));
    sf_count_t got = sf_readf_float(in, chunk.data(), want);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; f++) {
      const float* frame = &chunk[static_cast<size_t>(f) * info.channels];
      float left = frame[0];
      float right = info.channels > 1 ? frame[1] : frame[0];
      input_[2 * (done + f)] = codec_word_from_sample(left, kCodecFullScale);
      input_[2 * (done + f) + 1] = codec_word_from_sample(right, kCodecFullScale);
    }
    done += static_cast<uint64_t>(got);
  }
  sf_close(in);
  input_frames_ = done;
  if (done == 0) {
    // Nothing to play: still a cycle of silence, so that the engine starts and the output is an empty file.
    input_.assign(2 * AudioCycle::kFrames, 0);
  }
  return true;
}

// Asked the way the output will be opened, but without truncating a file of that name or leaving a new one behind:
// the codec may be selected by a process that never plays (the launcher in recovery mode), and an earlier
// recording must survive it.
bool WavCodec::outputCreatable() const {
  const char* path = output_path_.c_str();
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path);
    return true;
  }
  if (errno == EEXIST) fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  qv_printf("ERROR (%s): cannot create %s: %s\n", TAG, path, std::strerror(errno));
  return false;
}

bool WavCodec::openOutput() {
  SF_INFO info{};
  info.samplerate = AudioCycle::kSampleRate;
  info.channels = AudioCycle::kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  output_ = sf_open(output_path_.c_str(), SFM_WRITE, &info);
  if (output_ == nullptr) {
    qv_printf("ERROR (%s): cannot create %s: %s\n", TAG, output_path_.c_str(), sf_strerror(nullptr));
    return false;
  }
  // The header is kept current at every write: the process has no orderly end, the file stays readable.
  sf_command(output_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return true;
}

bool WavCodec::start(void (*)()) {
  pacer_.restart();
  started_.store(true, std::memory_order_release);
  return false;
}

bool WavCodec::audioRead(float gain) {
  if (position_ >= input_frames_) {
    // Every cycle of the input has been read and written (reads and writes alternate): the file is done.
    if (!input_ended_.load(std::memory_order_relaxed)) {
      input_ended_.store(true, std::memory_order_release);
      // Silence from here on, recorded nowhere: the longer periods of the silent codec.
      pacer_.setCyclesPerPeriod(SilentCodec::kQuietCyclesPerPeriod);
    }
    pacer_.waitNext();
    std::memset(&Codec::data, 0, sizeof Codec::data);
    pending_ = 0;
    return true;
  }
  if (pace_ == Pace::RealTime) {
    pacer_.waitNext();
  } else if (recording_ && queue_.full()) {
    sched_yield();
    return false;
  }
  codec_cycle_from_words(&input_[2 * position_], gain, Codec::data);
  const uint64_t left = input_frames_ - position_;
  pending_ = left < static_cast<uint64_t>(AudioCycle::kFrames) ? static_cast<uint32_t>(left) : AudioCycle::kFrames;
  position_ += AudioCycle::kFrames;
  return true;
}

bool WavCodec::audioWrite(float gain) {
  if (pending_ == 0 || !recording_) return true;
  CycleQueue::Slot* slot = queue_.reserve();
  if (slot == nullptr) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  } else {
    codec_words_from_cycle(Codec::data, gain, slot->words);
    slot->frames = pending_;
    queue_.publish();
  }
  pending_ = 0;
  return true;
}

size_t WavCodec::drain() {
  if (recording_ && !output_tried_) {
    // Created only once the engine plays: until then the file keeps what it held.
    if (!started_.load(std::memory_order_acquire)) return 0;
    output_tried_ = true;
    // When it fails (the reason logged), the cycles are discarded.
    if (openOutput()) qv_printf("I (%s): recording to %s\n", TAG, output_path_.c_str());
  }
  size_t frames = 0;
  while (const CycleQueue::Slot* slot = queue_.front()) {
    if (output_ != nullptr) {
      sf_writef_int(output_, slot->words, slot->frames);
      frames += slot->frames;
    }
    queue_.pop();
  }
  written_.fetch_add(frames, std::memory_order_relaxed);
  return frames;
}

void WavCodec::finish() {
  drain();
  if (output_ == nullptr) return;
  sf_close(output_);
  output_ = nullptr;
  closed_.store(true, std::memory_order_release);
  const uint64_t dropped = droppedCycles();
  qv_printf("I (%s): %s written (%llu frames)\n", TAG, output_path_.c_str(),
            static_cast<unsigned long long>(framesWritten()));
  if (dropped > 0) {
    qv_printf("W (%s): %llu cycles lost, the writer fell behind\n", TAG, static_cast<unsigned long long>(dropped));
  }
}

void WavCodec::writer_task(void* param) {
  auto* self = static_cast<WavCodec*>(param);
  while (!self->stop_writer_.load(std::memory_order_acquire)) {
    self->drain();
    if (self->inputEnded() && self->queue_.empty()) {
      self->finish();
      break;
    }
    vTaskDelay(10000);
  }
  self->writer_running_.store(false, std::memory_order_release);
}
