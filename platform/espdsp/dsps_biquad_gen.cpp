/*
 * Turns a corner or shelf frequency, a Q and, for the shelves, a gain into the coefficients of a
 * second-order filter section. Each designer gets the cosine and bandwidth term from angle, forms
 * six raw coefficients and passes them to store, which divides by a0 and writes the five results.
 */
#include "dsps_biquad_gen.h"

#include <cmath>

namespace {

constexpr float kMinQ = 0.0001f;
constexpr float kTwoPi = 6.28318530717958647692f;

struct Angle {
  float cos_w;
  float alpha;
};

Angle angle(float f, float q) {
  // A Q of zero would divide by zero below.
  if (q < kMinQ) q = kMinQ;
  const float w0 = kTwoPi * f;
  return {std::cos(w0), std::sin(w0) / (2.0f * q)};
}

void store(float* coeffs, float b0, float b1, float b2, float a0, float a1, float a2) {
  coeffs[0] = b0 / a0;
  coeffs[1] = b1 / a0;
  coeffs[2] = b2 / a0;
  coeffs[3] = a1 / a0;
  coeffs[4] = a2 / a0;
}

}  // namespace

esp_err_t dsps_biquad_gen_lpf_f32(float* coeffs, float f, float qFactor) {
  const Angle w = angle(f, qFactor);
  // The numerator sums to 2 - 2 cos, as the denominator does, so the gain at zero frequency is
  // one.
  const float b1 = 1.0f - w.cos_w;
  store(coeffs, b1 * 0.5f, b1, b1 * 0.5f, 1.0f + w.alpha, -2.0f * w.cos_w, 1.0f - w.alpha);
  return ESP_OK;
}

esp_err_t dsps_biquad_gen_hpf_f32(float* coeffs, float f, float qFactor) {
  const Angle w = angle(f, qFactor);
  const float b0 = (1.0f + w.cos_w) * 0.5f;
  store(coeffs, b0, -2.0f * b0, b0, 1.0f + w.alpha, -2.0f * w.cos_w, 1.0f - w.alpha);
  return ESP_OK;
}

esp_err_t dsps_biquad_gen_lowShelf_f32(float* coeffs, float f, float gain, float qFactor) {
  const Angle w = angle(f, qFactor);
  // The shelf gain comes out as a squared, hence 40 and not 20: 12 dB gives a of about 2, a gain
  // of about 4.
  const float a = std::pow(10.0f, gain / 40.0f);
  const float beta = 2.0f * std::sqrt(a) * w.alpha;
  const float ap1 = a + 1.0f, am1 = a - 1.0f;
  store(coeffs, a * (ap1 - am1 * w.cos_w + beta), 2.0f * a * (am1 - ap1 * w.cos_w), a * (ap1 - am1 * w.cos_w - beta),
        ap1 + am1 * w.cos_w + beta, -2.0f * (am1 + ap1 * w.cos_w), ap1 + am1 * w.cos_w - beta);
  return ESP_OK;
}

esp_err_t dsps_biquad_gen_highShelf_f32(float* coeffs, float f, float gain, float qFactor) {
  const Angle w = angle(f, qFactor);
  const float a = std::pow(10.0f, gain / 40.0f);
  const float beta = 2.0f * std::sqrt(a) * w.alpha;
  const float ap1 = a + 1.0f, am1 = a - 1.0f;
  store(coeffs, a * (ap1 + am1 * w.cos_w + beta), -2.0f * a * (am1 + ap1 * w.cos_w), a * (ap1 + am1 * w.cos_w - beta),
        ap1 - am1 * w.cos_w + beta, 2.0f * (am1 - ap1 * w.cos_w), ap1 - am1 * w.cos_w - beta);
  return ESP_OK;
}
