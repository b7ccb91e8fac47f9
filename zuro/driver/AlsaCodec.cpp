/*
 * Moves audio cycles between an ALSA device and Codec::data without blocking on a transfer.
 * initialize() opens and configures capture and playback, start() prefills playback with silence
 * and sets both running, and then audioRead() and audioWrite() each move one 16-frame cycle,
 * passing through device bytes and 32-bit words. Both share `words_`, so they must run on one
 * thread. Stream errors lead to restart(), which repeats the start sequence on the open handles.
 */
#include "zuro/driver/AlsaCodec.h"

#include <cstring>

#include "porting/port_log.h"
#include "zuro/driver/CodecWords.h"

namespace {

constexpr const char* TAG = "ALSA";
constexpr snd_pcm_uframes_t kFrames = AudioCycle::kFrames;
// Buffers in periods: capture can hold more without adding latency; playback stays short.
constexpr snd_pcm_uframes_t kCapturePeriods = 8;
constexpr snd_pcm_uframes_t kPlaybackPeriods = 3;

snd_pcm_format_t alsa_format(AlsaCodec::Format f) {
  switch (f) {
    case AlsaCodec::Format::S32:
      return SND_PCM_FORMAT_S32_LE;
    case AlsaCodec::Format::S24_3:
      return SND_PCM_FORMAT_S24_3LE;
    case AlsaCodec::Format::S24:
      return SND_PCM_FORMAT_S24_LE;
    case AlsaCodec::Format::S16:
      return SND_PCM_FORMAT_S16_LE;
  }
  return SND_PCM_FORMAT_S32_LE;
}

// A word in a device sample; little-endian, as on every machine the host simulation runs on.
void store_sample(int32_t word, AlsaCodec::Format f, uint8_t* out) {
  switch (f) {
    case AlsaCodec::Format::S32:
      std::memcpy(out, &word, 4);
      break;
    case AlsaCodec::Format::S24_3: {
      // Keeps the top 24 bits, low byte first: 0x12345678 is stored as 56 34 12.
      uint32_t w = static_cast<uint32_t>(word) >> 8;
      out[0] = static_cast<uint8_t>(w);
      out[1] = static_cast<uint8_t>(w >> 8);
      out[2] = static_cast<uint8_t>(w >> 16);
      break;
    }
    case AlsaCodec::Format::S24: {
      // The signed shift carries the sign into the unused top byte, so a negative word remains a
      // negative 24-bit value.
      int32_t v = word >> 8;
      std::memcpy(out, &v, 4);
      break;
    }
    case AlsaCodec::Format::S16: {
      int16_t v = static_cast<int16_t>(word >> 16);
      std::memcpy(out, &v, 2);
      break;
    }
  }
}

int32_t load_sample(const uint8_t* in, AlsaCodec::Format f) {
  switch (f) {
    case AlsaCodec::Format::S32: {
      int32_t v;
      std::memcpy(&v, in, 4);
      return v;
    }
    case AlsaCodec::Format::S24_3:
      // The three bytes land in bits 8 to 31, so the sample's sign bit becomes the word's and no
      // sign extension is needed: 56 34 12 loads as 0x12345600. The shifts are unsigned because
      // in[2] << 24 could overflow an int.
      return static_cast<int32_t>((static_cast<uint32_t>(in[0]) << 8) | (static_cast<uint32_t>(in[1]) << 16) |
                                  (static_cast<uint32_t>(in[2]) << 24));
    case AlsaCodec::Format::S24: {
      uint32_t v;
      std::memcpy(&v, in, 4);
      return static_cast<int32_t>(v << 8);  // the 24 bits in the low bytes, to the top of the word
    }
    case AlsaCodec::Format::S16: {
      int16_t v;
      std::memcpy(&v, in, 2);
      // Goes through uint16_t so that a negative sample is not shifted as a signed value: -1
      // becomes 0xFFFF0000.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16);
    }
  }
  return 0;
}

const char* format_name(AlsaCodec::Format f) {
  return snd_pcm_format_name(alsa_format(f));
}

}  // namespace

AlsaCodec::AlsaCodec(std::string device) : CodecInterface("ALSA"), device_(std::move(device)) {}

AlsaCodec::~AlsaCodec() {
  closeAll();
}

int AlsaCodec::bytesPerSample(Format format) {
  switch (format) {
    case Format::S24_3:
      return 3;
    case Format::S16:
      return 2;
    default:
      return 4;
  }
}

void AlsaCodec::unpack(const uint8_t* device, Format format, int channels, int32_t words[32]) {
  const int sample = bytesPerSample(format);
  const int frame = sample * channels;
  for (int j = 0; j < AudioCycle::kFrames; j++) {
    const uint8_t* in = device + j * frame;
    words[2 * j] = load_sample(in, format);
    // With one channel there is no second sample in the frame, and reading at in + sample would
    // take the next frame's.
    words[2 * j + 1] = channels > 1 ? load_sample(in + sample, format) : words[2 * j];
  }
}

void AlsaCodec::pack(const int32_t words[32], Format format, int channels, uint8_t* device) {
  const int sample = bytesPerSample(format);
  const int frame = sample * channels;
  // Clearing the whole cycle first is what silences channels 2 and up, since the loop writes at
  // most two per frame. On a mono device the right word is not sent.
  std::memset(device, 0, static_cast<size_t>(frame) * AudioCycle::kFrames);
  for (int j = 0; j < AudioCycle::kFrames; j++) {
    uint8_t* out = device + j * frame;
    store_sample(words[2 * j], format, out);
    if (channels > 1) store_sample(words[2 * j + 1], format, out + sample);
  }
}

// Opens one direction and narrows its hardware parameters step by step; `step` names the setting
// being tried, so the shared failure path can report it. On failure the handle is closed and null
// again. The variables are declared before the first goto because C++ forbids jumping past an
// initialisation.
bool AlsaCodec::configure(Direction& dir, snd_pcm_stream_t stream) {
  const char* what = stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback";
  int err = snd_pcm_open(&dir.pcm, device_.c_str(), stream, SND_PCM_NONBLOCK);
  if (err < 0) {
    dir.pcm = nullptr;
    qv_printf("ERROR (%s): cannot open %s for %s: %s\n", TAG, device_.c_str(), what, snd_strerror(err));
    return false;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  const char* step = "hardware parameters";
  unsigned rate = AudioCycle::kSampleRate;
  unsigned channels = 0;
  bool format_found = false;
  if ((err = snd_pcm_hw_params_any(dir.pcm, hw)) < 0) goto fail;
  step = "interleaved access";
  if ((err = snd_pcm_hw_params_set_access(dir.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) goto fail;
  for (Format f : {Format::S32, Format::S24_3, Format::S24, Format::S16}) {
    if (snd_pcm_hw_params_test_format(dir.pcm, hw, alsa_format(f)) == 0) {
      dir.format = f;
      format_found = true;
      break;
    }
  }
  step = "sample format (S32_LE, S24_3LE, S24_LE or S16_LE; name a plughw: device to convert)";
  if (!format_found) {
    err = -EINVAL;
    goto fail;
  }
  if ((err = snd_pcm_hw_params_set_format(dir.pcm, hw, alsa_format(dir.format))) < 0) goto fail;
  step = "rate 48000 Hz (name a plughw: device to resample)";
  // The last argument, 0, demands exactly this rate; a neighbouring one would not match the
  // engine's 48 kHz cycles.
  if ((err = snd_pcm_hw_params_set_rate(dir.pcm, hw, rate, 0)) < 0) goto fail;
  step = "channels";
  channels = 2;
  // The device may settle on another count, written back to `channels`. The range check after it
  // protects the byte buffers, which are sized for kMaxChannels channels of 4 bytes.
  if ((err = snd_pcm_hw_params_set_channels_near(dir.pcm, hw, &channels)) < 0) goto fail;
  if (channels < 1 || channels > static_cast<unsigned>(kMaxChannels)) {
    err = -EINVAL;
    goto fail;
  }
  dir.channels = static_cast<int>(channels);
  step = "period size";
  dir.period = kFrames;
  // `dir.period` returns as the period the device granted, and the buffer request is built from
  // that. A granted period of 16 asks for 128 frames of capture and 48 of playback.
  if ((err = snd_pcm_hw_params_set_period_size_near(dir.pcm, hw, &dir.period, nullptr)) < 0) goto fail;
  step = "buffer size";
  dir.buffer = dir.period * (stream == SND_PCM_STREAM_CAPTURE ? kCapturePeriods : kPlaybackPeriods);
  if ((err = snd_pcm_hw_params_set_buffer_size_near(dir.pcm, hw, &dir.buffer)) < 0) goto fail;
  step = "parameters";
  if ((err = snd_pcm_hw_params(dir.pcm, hw)) < 0) goto fail;
  // Started only by start() and restart(), both directions at once: a stream that started itself at the
  // first prefilled frame would refuse the explicit start.
  step = "software parameters";
  if ((err = snd_pcm_sw_params_current(dir.pcm, sw)) < 0) goto fail;
  if ((err = snd_pcm_sw_params_get_boundary(sw, &boundary)) < 0) goto fail;
  // The boundary is where ALSA's frame counters wrap, far beyond the buffer size, so queued frames
  // cannot reach this threshold.
  if ((err = snd_pcm_sw_params_set_start_threshold(dir.pcm, sw, boundary)) < 0) goto fail;
  if ((err = snd_pcm_sw_params_set_avail_min(dir.pcm, sw, kFrames)) < 0) goto fail;
  if ((err = snd_pcm_sw_params(dir.pcm, sw)) < 0) goto fail;
  qv_printf("I (%s): %s %s: %s, %d channels, period %lu, buffer %lu frames\n", TAG, device_.c_str(), what,
            format_name(dir.format), dir.channels, static_cast<unsigned long>(dir.period),
            static_cast<unsigned long>(dir.buffer));
  return true;

fail:
  qv_printf("ERROR (%s): %s %s: cannot set %s: %s\n", TAG, device_.c_str(), what, step, snd_strerror(err));
  snd_pcm_close(dir.pcm);
  dir.pcm = nullptr;
  return false;
}

bool AlsaCodec::initialize() {
  // An open capture handle means both directions are configured, because a failure in either
  // closes both.
  if (capture_.pcm != nullptr) return true;
  if (!configure(capture_, SND_PCM_STREAM_CAPTURE) || !configure(playback_, SND_PCM_STREAM_PLAYBACK)) {
    closeAll();
    return false;
  }
  // Linked, both directions start and stop together and keep one clock.
  linked_ = snd_pcm_link(capture_.pcm, playback_.pcm) == 0;
  return true;
}

void AlsaCodec::closeAll() {
  if (linked_ && capture_.pcm != nullptr) snd_pcm_unlink(capture_.pcm);
  linked_ = false;
  for (Direction* dir : {&capture_, &playback_}) {
    if (dir->pcm != nullptr) snd_pcm_close(dir->pcm);
    dir->pcm = nullptr;
  }
}

void AlsaCodec::prefill() {
  // Two periods of silence ahead of the first cycle (at least two cycles): the playback margin.
  std::memset(playback_bytes_, 0, sizeof playback_bytes_);
  // With a period of 16 and a buffer of 48 this is 32 frames; with a period of 64 and a buffer of
  // 192 it is 128, written in eight pieces of 16. The buffer size caps it, as a full non-blocking
  // stream accepts no more.
  snd_pcm_uframes_t ahead = std::max<snd_pcm_uframes_t>(2 * playback_.period, 2 * kFrames);
  ahead = std::min(ahead, playback_.buffer);
  for (snd_pcm_uframes_t done = 0; done < ahead;) {
    snd_pcm_uframes_t n = std::min<snd_pcm_uframes_t>(kFrames, ahead - done);
    // Stops on an error or when nothing was accepted; otherwise `done` would not advance and the
    // loop would not end.
    if (snd_pcm_writei(playback_.pcm, playback_bytes_, n) <= 0) break;
    done += n;
  }
}

bool AlsaCodec::start(void (*)()) {
  if (capture_.pcm == nullptr) return true;
  // On linked streams, prepare, start and drop act on both directions, so playback gets its own
  // calls only when linking failed. Prefilling comes after prepare, which resets the stream, and
  // before the start, so that playback has data to run on.
  snd_pcm_prepare(capture_.pcm);
  if (!linked_) snd_pcm_prepare(playback_.pcm);
  prefill();
  if (!linked_) snd_pcm_start(playback_.pcm);
  int err = snd_pcm_start(capture_.pcm);
  if (err < 0) {
    qv_printf("ERROR (%s): %s: cannot start: %s\n", TAG, device_.c_str(), snd_strerror(err));
    return true;
  }
  return false;
}

// Drops whatever is queued or captured and begins again with fresh silence, which also restores
// the playback margin. prefill() clears `playback_bytes_`, so a cycle packed there is lost.
void AlsaCodec::restart(bool xrun) {
  if (xrun) xruns_.fetch_add(1, std::memory_order_relaxed);
  snd_pcm_drop(capture_.pcm);
  if (!linked_) snd_pcm_drop(playback_.pcm);
  snd_pcm_prepare(capture_.pcm);
  if (!linked_) snd_pcm_prepare(playback_.pcm);
  prefill();
  if (!linked_) snd_pcm_start(playback_.pcm);
  snd_pcm_start(capture_.pcm);
}

bool AlsaCodec::audioRead(float gain) {
  snd_pcm_sframes_t avail = snd_pcm_avail_update(capture_.pcm);
  if (avail < 0) {
    restart(true);
    return false;
  }
  if (avail < static_cast<snd_pcm_sframes_t>(kFrames)) {
    snd_pcm_state_t state = snd_pcm_state(capture_.pcm);
    if (state != SND_PCM_STATE_RUNNING) {
      // A stream still in the prepared state never got going, so it is started again without being
      // counted as an xrun; any other stopped state is counted.
      restart(state != SND_PCM_STATE_PREPARED);
      return false;
    }
    // The short wait keeps a polling caller from spinning while the cycle fills.
    snd_pcm_wait(capture_.pcm, 1);
    return false;
  }
  snd_pcm_sframes_t got = snd_pcm_readi(capture_.pcm, capture_bytes_, kFrames);
  if (got == -EAGAIN) return false;
  if (got < 0) {
    restart(true);
    return false;
  }
  if (got < static_cast<snd_pcm_sframes_t>(kFrames)) {
    // Cannot happen after the availability check; a short read is dropped rather than played half.
    return false;
  }
  unpack(capture_bytes_, capture_.format, capture_.channels, words_);
  codec_cycle_from_words(words_, gain, Codec::data);
  return true;
}

bool AlsaCodec::audioWrite(float gain) {
  codec_words_from_cycle(Codec::data, gain, words_);
  pack(words_, playback_.format, playback_.channels, playback_bytes_);
  snd_pcm_sframes_t put = snd_pcm_writei(playback_.pcm, playback_bytes_, kFrames);
  // After an underrun (-EPIPE) or a suspend (-ESTRPIPE) the stream accepts no data until it is
  // prepared again. The cycle is not resent, and the call returns false.
  if (put == -EPIPE || put == -ESTRPIPE) restart(true);
  return put == static_cast<snd_pcm_sframes_t>(kFrames);
}
