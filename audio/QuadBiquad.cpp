/*
 * Turns filter settings into five coefficients and runs samples through the section they describe.
 * The designers fill the writer's staging record, directly or through set_coeffs, and end in a
 * publish; exec takes the newest set at its next call and hands it to the loop selected by isa_.
 * The set is normalised to a0 = 1, with a1 and a2 in the sign that the loop subtracts. The two
 * floats of state_ carry over between calls and between designs until resetStatus clears them.
 */
#include "audio/QuadBiquad.h"

#include <cmath>
#include <cstdlib>

#include "audio/QuadBiquadKernels.h"
#include "dsps_biquad_gen.h"

namespace {

constexpr double kRadiansPerHz = 0.0001308996938995747;  // 2 pi / 48000
constexpr float kFractionPerHz = 2.0833333e-5f;          // 1 / 48000

float omega(float f) {
  return static_cast<float>(f * kRadiansPerHz);
}

// K = tan(w / 2) of the first-order designs.
float first_order_k(float f) {
  // Prewarps the corner for the bilinear transform: 12000 Hz gives w = pi / 2 and K = 1, so the
  // pole term (k - 1) / (k + 1) is 0.
  return std::tan(omega(f) * 0.5f);
}

}  // namespace

QuadBiquad::QuadBiquad() : state_(qv::alloc_floats16(2)), coefficients_(5), isa_(chosen_isa()) {}

qv::Isa QuadBiquad::chosen_isa() {
  return qv::best_isa();
}

QuadBiquad::~QuadBiquad() {
  std::free(state_);
}

void QuadBiquad::resetStatus() {
  state_[0] = 0.0f;
  state_[1] = 0.0f;
}

void QuadBiquad::set_coeffs(float b0, float b1, float b2, float a1, float a2) {
  float* c = coefficients_.edit();
  c[0] = b0;
  c[1] = b1;
  c[2] = b2;
  c[3] = a1;
  c[4] = a2;
  publish();
}

void QuadBiquad::set_lo_cut_1_order(float f) {
  set_lo_cut_1_order(f, 1.0f);
}

void QuadBiquad::set_lo_cut_1_order(float f, float g) {
  const float k = first_order_k(f);
  const float b0 = g / (k + 1.0f);
  set_coeffs(b0, -b0, 0.0f, (k - 1.0f) / (k + 1.0f), 0.0f);
}

void QuadBiquad::set_hi_cut_1_order(float f) {
  set_hi_cut_1_order(f, 1.0f);
}

void QuadBiquad::set_hi_cut_1_order(float f, float g) {
  const float k = first_order_k(f);
  const float b0 = g * k / (k + 1.0f);
  set_coeffs(b0, b0, 0.0f, (k - 1.0f) / (k + 1.0f), 0.0f);
}

void QuadBiquad::set_lohi_cut_1_order(float lo, float hi, float g) {
  const float k1 = first_order_k(lo), k2 = first_order_k(hi);
  const float p1 = (k1 - 1.0f) / (k1 + 1.0f), p2 = (k2 - 1.0f) / (k2 + 1.0f);
  const float b0 = g * k2 / ((k1 + 1.0f) * (k2 + 1.0f));
  // A high-pass at lo times a low-pass at hi: (1 - z^-1)(1 + z^-1) = 1 - z^-2, hence the zero b1.
  set_coeffs(b0, 0.0f, -b0, p1 + p2, p1 * p2);
}

void QuadBiquad::set_lohi_cut_1_order(float lo, float hi) {
  set_lohi_cut_1_order(lo, hi, 1.0f);
}

void QuadBiquad::set_dual_lo_cut_1_order(float f1, float f2, float g) {
  const float k1 = first_order_k(f1), k2 = first_order_k(f2);
  const float p1 = (k1 - 1.0f) / (k1 + 1.0f), p2 = (k2 - 1.0f) / (k2 + 1.0f);
  const float b0 = g / ((k1 + 1.0f) * (k2 + 1.0f));
  set_coeffs(b0, -2.0f * b0, b0, p1 + p2, p1 * p2);
}

void QuadBiquad::set_dual_lo_cut_1_order(float f1, float f2) {
  set_dual_lo_cut_1_order(f1, f2, 1.0f);
}

void QuadBiquad::set_gain_only(float g) {
  // With the other coefficients 0, whatever an earlier design left in the state drains out within
  // two samples.
  set_coeffs(g, 0.0f, 0.0f, 0.0f, 0.0f);
}

void QuadBiquad::set_lpf_2_order(float f, float Q) {
  dsps_biquad_gen_lpf_f32(coefficients_.edit(), f * kFractionPerHz, Q);
  publish();
}

void QuadBiquad::set_hpf_2_order(float f, float Q) {
  dsps_biquad_gen_hpf_f32(coefficients_.edit(), f * kFractionPerHz, Q);
  publish();
}

void QuadBiquad::set_lpf_shelf(float f, float Q, float dB) {
  // The generator takes the gain before Q, the reverse of this method's parameters.
  dsps_biquad_gen_lowShelf_f32(coefficients_.edit(), f * kFractionPerHz, dB, Q);
  publish();
}

void QuadBiquad::set_hpf_shelf(float f, float Q, float dB) {
  dsps_biquad_gen_highShelf_f32(coefficients_.edit(), f * kFractionPerHz, dB, Q);
  publish();
}

void QuadBiquad::set_band_pass(float f, float Q, float g) {
  const float w = omega(f);
  const float alpha = std::sin(w) / (2.0f * Q);
  const float b0 = g * alpha / (1.0f + alpha);
  set_coeffs(b0, 0.0f, -b0, -2.0f * std::cos(w) / (1.0f + alpha), (1.0f - alpha) / (1.0f + alpha));
}

void QuadBiquad::set_peaking(float f, float Q, float dB, float g) {
  // The floor keeps alpha finite when Q is zero or negative.
  const float q = Q > 1e-4f ? Q : 1e-4f;
  // The exponential is 10^(dB/20) and the root halves the decibels: 12 dB gives a = 1.995, about 6
  // dB at the centre.
  const float a = std::sqrt(static_cast<float>(std::exp(dB * 0.1151292546497023)));
  const float w = omega(f);
  const float sw = std::sin(w), cw = std::cos(w);
  const float alpha = sw * 0.5f / q;
  const float norm = 1.0f + alpha;
  set_coeffs(g * (1.0f + alpha * a) / norm, -2.0f * g * cw / norm, g * (1.0f - alpha * a) / norm, -2.0f * cw / norm,
             (1.0f - alpha) / norm);
}

void QuadBiquad::set_peaking(float f, float Q, float dB) {
  set_peaking(f, Q, dB, 1.0f);
}

// Works on the last published set, so calls compound: 0.5 twice leaves a quarter of the gain. a1
// and a2 stay, which keeps the response's shape.
void QuadBiquad::scale(float x) {
  float* c = coefficients_.edit();
  c[0] *= x;
  c[1] *= x;
  c[2] *= x;
  publish();
}

void QuadBiquad::exec(const float* in, float* out, int n) {
  const float* c = coefficients_.read();
  switch (isa_) {
#if defined(__x86_64__)
    case qv::Isa::kSse2:
      biquad_sse2(c, state_, in, out, n);
      break;
    case qv::Isa::kAvx2Fma:
      biquad_avx2(c, state_, in, out, n);
      break;
#endif
#if defined(__aarch64__)
    case qv::Isa::kNeon:
      biquad_neon(c, state_, in, out, n);
      break;
#endif
    // Also catches an Isa value whose case is not built for this architecture.
    default:
      biquad_plain(c, state_, in, out, n);
      break;
  }
}
