// The sound-card calls of the USB audio path (the gadget card "UAC2Gadget"), behind an interface so that the
// path's logic can be driven by a card that tests control. `alsa_usb_backend()` is the ALSA implementation used
// by the program; on the host it is never reached while no gadget card is listed.
//
// Threads: the compile thread opens, configures, closes and queries; the audio thread only calls pcmDelay,
// pcmRead, pcmWrite and pcmPrepare on handles it was handed, all non-blocking and allocation-free.
#pragma once

#include <cstdint>

class UsbAlsaBackend {
 public:
  using Pcm = void*;  // an open PCM of the card; null: none
  using Ctl = void*;  // an open control interface of the card; null: none

  // Hardware set-up steps in their order; a failing step is reported by pcmConfigure.
  enum ConfigStep {
    kStepAny,
    kStepAccess,
    kStepFormat,
    kStepRate,
    kStepChannels,
    kStepPeriod,
    kStepBuffer,
    kStepApply
  };
  enum class State { Open, Setup, Prepared, Running, Xrun, Draining, Paused, Suspended, Disconnected };
  enum class Volume { Unavailable, NoElement, NoCaptureVolume, Read };

  struct Ranges {
    unsigned rate_min = 0, rate_max = 0;
    unsigned channels_min = 0, channels_max = 0;
    unsigned long buffer_min = 0, buffer_max = 0;
  };
  struct Obtained {
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned long buffer = 0;
    unsigned long period = 0;
  };

  virtual ~UsbAlsaBackend() = default;

  // Opens "hw:CARD=UAC2Gadget,DEV=0" in one direction, non-blocking; 0 or a negative error.
  virtual int pcmOpen(Pcm* pcm, bool capture) = 0;
  virtual void pcmClose(Pcm pcm) = 0;
  virtual bool pcmRanges(Pcm pcm, Ranges* ranges) = 0;
  // Interleaved, signed 32-bit little-endian, 2 channels, rate near 48000, period near 32 and buffer near 256
  // frames, applied. 0, or a negative error with the step that failed.
  virtual int pcmConfigure(Pcm pcm, ConfigStep* failed, Obtained* obtained) = 0;
  virtual State pcmState(Pcm pcm) = 0;
  // Audio thread.
  virtual int pcmDelay(Pcm pcm, int64_t* frames) = 0;
  virtual long pcmRead(Pcm pcm, int32_t* interleaved, int frames) = 0;
  virtual long pcmWrite(Pcm pcm, const int32_t* interleaved, int frames) = 0;
  virtual int pcmPrepare(Pcm pcm) = 0;
  virtual const char* errorText(int error) = 0;

  // The card's control interface "hw:CARD=UAC2Gadget", non-blocking; 0 or a negative error.
  virtual int ctlOpen(Ctl* ctl) = 0;
  virtual void ctlClose(Ctl ctl) = 0;
  // Reads integer 0 of the PCM-interface element of that name; true when read.
  virtual bool ctlReadInteger(Ctl ctl, const char* name, long* value) = 0;
  // Writes integer 0 of the element with that numeric id; 0 or a negative error.
  virtual int ctlWriteInteger(Ctl ctl, unsigned numid, long value) = 0;

  // The capture volume of the simple mixer element "PCM" index 0 on "hw:CARD=UAC2Gadget", channel 0, and its
  // range. The mixer is opened and closed within the call.
  virtual Volume captureVolume(long* min, long* max, long* volume) = 0;
};

// The ALSA implementation (libasound).
UsbAlsaBackend* alsa_usb_backend();
