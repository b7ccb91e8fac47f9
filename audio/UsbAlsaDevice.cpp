// The USB audio path's card calls through libasound.
#include <alsa/asoundlib.h>

#include "audio/UsbAlsaBackend.h"

namespace {

// The hw plugin reaches the device without conversion, so only formats and rates that the card
// itself offers can be set. Naming the card avoids depending on its index, which can change.
constexpr const char* kPcmName = "hw:CARD=UAC2Gadget,DEV=0";
constexpr const char* kCtlName = "hw:CARD=UAC2Gadget";

snd_pcm_t* pcm_of(UsbAlsaBackend::Pcm p) {
  return static_cast<snd_pcm_t*>(p);
}
snd_ctl_t* ctl_of(UsbAlsaBackend::Ctl c) {
  return static_cast<snd_ctl_t*>(c);
}

// Holds no state of its own: the caller keeps each handle as an opaque pointer and passes it back,
// so one instance can serve capture and playback together.
class AlsaUsbDevice : public UsbAlsaBackend {
 public:
  // Non-blocking mode makes a busy device fail at once instead of waiting, and it carries over to
  // later reads and writes. On failure the caller's handle is set to null, which pcmClose accepts.
  int pcmOpen(Pcm* pcm, bool capture) override {
    snd_pcm_t* handle = nullptr;
    int err =
        snd_pcm_open(&handle, kPcmName, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    *pcm = err < 0 ? nullptr : handle;
    return err;
  }

  void pcmClose(Pcm pcm) override {
    if (pcm != nullptr) snd_pcm_close(pcm_of(pcm));
  }

  // Queries the full configuration space without applying anything to the device; on false the
  // ranges are left as they were.
  bool pcmRanges(Pcm pcm, Ranges* r) override {
    snd_pcm_hw_params_t* hw;
    // The structure lives on this function's stack, so no return path has to free it.
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm_of(pcm), hw) < 0) return false;
    snd_pcm_hw_params_get_rate_min(hw, &r->rate_min, nullptr);
    snd_pcm_hw_params_get_rate_max(hw, &r->rate_max, nullptr);
    snd_pcm_hw_params_get_channels_min(hw, &r->channels_min);
    snd_pcm_hw_params_get_channels_max(hw, &r->channels_max);
    snd_pcm_uframes_t bmin = 0, bmax = 0;
    snd_pcm_hw_params_get_buffer_size_min(hw, &bmin);
    snd_pcm_hw_params_get_buffer_size_max(hw, &bmax);
    r->buffer_min = bmin;
    r->buffer_max = bmax;
    return true;
  }

  // Each setter narrows the space left by those before it, so the order decides which request
  // wins: the period is settled before the buffer. On an error the step goes to failed and got
  // stays untouched.
  int pcmConfigure(Pcm p, ConfigStep* failed, Obtained* got) override {
    snd_pcm_t* pcm = pcm_of(p);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = 48000;
    unsigned channels = 2;
    snd_pcm_uframes_t period = 32;
    snd_pcm_uframes_t buffer = 256;
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return *failed = kStepAny, err;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      return *failed = kStepAccess, err;
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32_LE)) < 0) return *failed = kStepFormat, err;
    // The near setters write back what they chose: a device offering only 44100 succeeds with rate
    // = 44100, so the caller must check got.
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) return *failed = kStepRate, err;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return *failed = kStepChannels, err;
    // At 48000 Hz, 32 frames last 0.67 ms, and a buffer of 256 holds eight such periods, 5.3 ms.
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
      return *failed = kStepPeriod, err;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return *failed = kStepBuffer, err;
    // Installs the configuration and, on success, also prepares the PCM.
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return *failed = kStepApply, err;
    got->rate = rate;
    got->channels = channels;
    got->buffer = buffer;
    got->period = period;
    return 0;
  }

  State pcmState(Pcm pcm) override {
    switch (snd_pcm_state(pcm_of(pcm))) {
      case SND_PCM_STATE_OPEN:
        return State::Open;
      case SND_PCM_STATE_SETUP:
        return State::Setup;
      case SND_PCM_STATE_PREPARED:
        return State::Prepared;
      case SND_PCM_STATE_RUNNING:
        return State::Running;
      case SND_PCM_STATE_XRUN:
        return State::Xrun;
      case SND_PCM_STATE_DRAINING:
        return State::Draining;
      case SND_PCM_STATE_PAUSED:
        return State::Paused;
      case SND_PCM_STATE_SUSPENDED:
        return State::Suspended;
      // Takes in the disconnected state and any state not listed above.
      default:
        return State::Disconnected;
    }
  }

  // On an error, such as an xrun, frames keeps its old value, so the result must be tested first.
  int pcmDelay(Pcm pcm, int64_t* frames) override {
    snd_pcm_sframes_t d = 0;
    int err = snd_pcm_delay(pcm_of(pcm), &d);
    if (err == 0) *frames = d;
    return err;
  }

  // Returns the frames read, possibly fewer than asked, or a negative error: -EAGAIN when nothing
  // is ready, -EPIPE after an overrun. Counts are in frames, so 16 stereo frames fill 32 integers.
  long pcmRead(Pcm pcm, int32_t* buf, int frames) override {
    return snd_pcm_readi(pcm_of(pcm), buf, static_cast<snd_pcm_uframes_t>(frames));
  }

  // Same return convention as pcmRead, with -EPIPE meaning an underrun.
  long pcmWrite(Pcm pcm, const int32_t* buf, int frames) override {
    return snd_pcm_writei(pcm_of(pcm), buf, static_cast<snd_pcm_uframes_t>(frames));
  }

  // Needed after an xrun before the stream can transfer again.
  int pcmPrepare(Pcm pcm) override { return snd_pcm_prepare(pcm_of(pcm)); }

  const char* errorText(int error) override { return snd_strerror(error); }

  int ctlOpen(Ctl* ctl) override {
    snd_ctl_t* handle = nullptr;
    int err = snd_ctl_open(&handle, kCtlName, SND_CTL_NONBLOCK);
    *ctl = err < 0 ? nullptr : handle;
    return err;
  }

  void ctlClose(Ctl ctl) override {
    if (ctl != nullptr) snd_ctl_close(ctl_of(ctl));
  }

  bool ctlReadInteger(Ctl ctl, const char* name, long* value) override {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    // No numeric id is set, so the element is looked up by interface and name, with index 0.
    snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_PCM);
    snd_ctl_elem_value_set_name(v, name);
    if (snd_ctl_elem_read(ctl_of(ctl), v) < 0) return false;
    *value = snd_ctl_elem_value_get_integer(v, 0);
    return true;
  }

  int ctlWriteInteger(Ctl ctl, unsigned numid, long value) override {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_numid(v, numid);
    snd_ctl_elem_value_set_integer(v, 0, value);
    int err = snd_ctl_elem_write(ctl_of(ctl), v);
    // A write that changed the value may return a positive number, which is folded into 0 for
    // success.
    return err < 0 ? err : 0;
  }

  // The three outputs are written only for Volume::Read, in the mixer's raw units rather than
  // decibels.
  Volume captureVolume(long* min, long* max, long* volume) override {
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) return Volume::Unavailable;
    Volume result = Volume::Unavailable;
    // The order matters: elements can be found only after the card is attached, the simple element
    // class registered and the elements loaded. A failing step skips the rest and leaves
    // Unavailable.
    if (snd_mixer_attach(mixer, kCtlName) >= 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) >= 0 &&
        snd_mixer_load(mixer) >= 0) {
      snd_mixer_selem_id_t* id;
      snd_mixer_selem_id_alloca(&id);
      snd_mixer_selem_id_set_index(id, 0);
      snd_mixer_selem_id_set_name(id, "PCM");
      snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, id);
      if (elem == nullptr) {
        result = Volume::NoElement;
      } else if (!snd_mixer_selem_has_capture_volume(elem)) {
        result = Volume::NoCaptureVolume;
      } else {
        snd_mixer_selem_get_capture_volume_range(elem, min, max);
        snd_mixer_selem_get_capture_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, volume);
        result = Volume::Read;
      }
    }
    // Reached on every path once the mixer is open, so no result leaks it.
    snd_mixer_close(mixer);
    return result;
  }
};

}  // namespace

// The device is built on the first call and shared by all callers, who must not delete it.
UsbAlsaBackend* alsa_usb_backend() {
  static AlsaUsbDevice device;
  return &device;
}
