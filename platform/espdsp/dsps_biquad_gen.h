// Biquad designers after the RBJ Audio EQ Cookbook, with the calling convention of the DSP kit that the unit's
// filter classes were written against.
//
// Every designer writes five floats into coeffs: b0, b1, b2, a1, a2, normalised so that a0 = 1, for the transfer
// function (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). f is the corner or shelf frequency as a fraction of
// the sampling rate (0 < f < 0.5), qFactor the cookbook's Q (values below 1e-4 count as 1e-4) and gain the shelf
// gain in decibels (A = 10^(gain/40)). Single precision throughout.
//
// Threads: any; no state. In this system they run on the compile thread inside the filter designers.
#pragma once

using esp_err_t = int;
constexpr esp_err_t ESP_OK = 0;

esp_err_t dsps_biquad_gen_lpf_f32(float* coeffs, float f, float qFactor);
esp_err_t dsps_biquad_gen_hpf_f32(float* coeffs, float f, float qFactor);
esp_err_t dsps_biquad_gen_lowShelf_f32(float* coeffs, float f, float gain, float qFactor);
esp_err_t dsps_biquad_gen_highShelf_f32(float* coeffs, float f, float gain, float qFactor);
