// One mono second-order IIR section (transposed direct form II) with its designers at 48 kHz.
//
// Threads: the designers run on the compile thread (inside an effect's compile() or constructor); exec and
// resetStatus on the audio thread (resetStatus also on the compile thread while the block is out of the grid).
// A design reaches the audio thread whole: the designers write the writer's record and publish it, exec takes the
// newest published record once per call.
// Owner: the effect that embeds it (or allocates it with the class allocator); never freed by the system.
#pragma once

#include "audio/AlignedNew.h"
#include "audio/PublishedFloats.h"
#include "audio/VectorUnits.h"

class QuadBiquad {
 public:
  QV_CLASS_ALLOCATOR(QuadBiquad)

  // All coefficients 0 (outputs silence until a designer runs), state 0.
  QuadBiquad();
  ~QuadBiquad();
  QuadBiquad(const QuadBiquad&) = delete;
  QuadBiquad& operator=(const QuadBiquad&) = delete;

  // Audio thread. Clears s1 and s2; the coefficients stay.
  void resetStatus();

  // Compile thread: designers. Frequencies in Hz at 48 kHz.
  void set_coeffs(float b0, float b1, float b2, float a1, float a2);
  void set_lo_cut_1_order(float f);
  void set_lo_cut_1_order(float f, float g);
  void set_hi_cut_1_order(float f);
  void set_hi_cut_1_order(float f, float g);
  void set_lohi_cut_1_order(float lo, float hi, float g);
  void set_lohi_cut_1_order(float lo, float hi);
  void set_dual_lo_cut_1_order(float f1, float f2, float g);
  void set_dual_lo_cut_1_order(float f1, float f2);
  void set_gain_only(float g);
  void set_lpf_2_order(float f, float Q);
  void set_hpf_2_order(float f, float Q);
  void set_lpf_shelf(float f, float Q, float dB);
  void set_hpf_shelf(float f, float Q, float dB);
  void set_band_pass(float f, float Q, float g);
  // Peak/notch section whose centre gain is 10^(dB/40): half the decibels asked for. Callers rely on it.
  void set_peaking(float f, float Q, float dB, float g);
  void set_peaking(float f, float Q, float dB);
  // Multiplies b0, b1, b2 by x.
  void scale(float x);

  // Audio thread: n samples from in to out (in may equal out). No allocation, no locks, no library calls.
  void exec(const float* in, float* out, int n);

  // The variant exec runs (audio/QuadBiquadKernels.h): chosen_isa() unless a test or benchmark chose another
  // this processor runs.
  static qv::Isa chosen_isa();
  qv::Isa isa() const { return isa_; }
  void setIsa(qv::Isa isa) { isa_ = isa; }

  // The designer's record b0, b1, b2, a1, a2 (compile thread; tests).
  const float* coefficients() const { return coefficients_.edit(); }
  const float* state() const { return state_; }

 private:
  void publish() { coefficients_.publish(); }

  float* state_;                      // s1, s2
  qv::PublishedFloats coefficients_;  // b0, b1, b2, a1, a2
  qv::Isa isa_;
};
