// The band bank's kernels as templates over a lane type of audio/VectorOps.h; included by the bank's variant
// files only (each instantiates them for its own instruction set).
//
// The tracker repeats BandShift<2>::exec operation for operation and without fused multiply-adds, so that every
// lane computes exactly what the plain form computes for its band; only the sum of the bands into a voice runs in
// another order. A crossing's divisions and the near-Nyquist fade are done only when some lane needs them.
#pragma once

#include "app/Effects/BandShiftBank.h"
#include "audio/VectorOps.h"

namespace {

// The stages run in cascade sample by sample, so that a stage's recursion overlaps the other stages' instead of
// each waiting on its own fused multiply-adds.
template <class L>
void bank_filter_lanes(BankFilterStage* stages, int count, BankSamples& x) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  constexpr int kMaxStages = 3;
  for (int first = 0; first < count; first += kMaxStages) {
    const int m = count - first < kMaxStages ? count - first : kMaxStages;
    BankFilterStage* s = stages + first;
    for (int b = 0; b < kBankBands; b += W) {
      V s1[kMaxStages], s2[kMaxStages];
      for (int k = 0; k < m; k++) {
        s1[k] = L::load(s[k].s1 + b);
        s2[k] = L::load(s[k].s2 + b);
      }
      for (int n = 0; n < 16; n++) {
        V y = L::load(&x[n][b]);
#pragma GCC unroll 3
        for (int k = 0; k < m; k++) {
          const V in = y;
          y = L::fma(L::load(s[k].b0 + b), in, s1[k]);
          s1[k] = L::fnma(L::load(s[k].a1 + b), y, L::fma(L::load(s[k].b1 + b), in, s2[k]));
          s2[k] = L::fnma(L::load(s[k].a2 + b), y, L::load(s[k].b2 + b) * in);
        }
        L::store(&x[n][b], y);
      }
      for (int k = 0; k < m; k++) {
        L::store(s[k].s1 + b, s1[k]);
        L::store(s[k].s2 + b, s2[k]);
      }
    }
  }
}

// The pull of bands b .. b + W - 1 towards the band below (b >= 1), as BandShift<2>::exec sets it after both have
// run in the cycle.
template <class L>
void bank_pull_lanes(BankState& st, int b) {
  using V = typename L::V;
  using I = typename L::I;
  const V fa = L::load(st.smoothed[0] + b), fb = L::load(st.smoothed[0] + b - 1);
  const V hi = L::select(L::lt(fa, fb), fb, fa), lo = L::select(L::lt(fb, fa), fb, fa);  // std::max, std::min
  const I same = L::ge(hi * L::splat(0.98f), lo);
  for (int v = 0; v < kBankVoices; v++) {
    V d = L::load(st.phase[v] + b - 1) - L::load(st.phase[v] + b);
    d = L::select(L::gt(d, L::splat(0.5f)), d - L::splat(1.0f), d);
    d = L::select(L::lt(d, L::splat(-0.5f)), d + L::splat(1.0f), d);
    L::store(st.pull[v] + b, L::select(same, L::splat(0.0f), d * L::splat(1.875e-4f)));
  }
}

template <class L>
void bank_pull(BankState& st) {
  constexpr int W = L::kWidth;
  for (int b = 1; b < W; b++) bank_pull_lanes<PlainLanes>(st, b);
  for (int b = W; b < kBankBands; b += W) bank_pull_lanes<L>(st, b);
}

template <class L>
void bank_track_lanes(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                      float (*out)[16]) {
  using V = typename L::V;
  using I = typename L::I;
  constexpr int W = L::kWidth;
  const V zero = L::splat(0.0f), one = L::splat(1.0f);
  for (int b = 0; b < kBankBands; b += W) {
    const V jitter = L::load(st.jitter + b);
    for (int v = 0; v < kBankVoices; v++) {
      const V js = jitter * L::load(s.sensitivity[v] + b);
      const V j = one - L::select(L::lt(one, js), one, js);  // 1 - min(js, 1)
      L::store(st.gain[v] + b, L::splat(0.1f) + L::splat(0.9f) * j * j);
    }
  }
  // Sample by sample over all bands rather than band group by band group: the groups are independent, so the
  // processor overlaps their long chains (the phase wrap, a crossing's divisions) instead of waiting on each.
  for (int n = 0; n < 16; n++) {
    V acc[kBankVoices] = {zero, zero};
    for (int b = 0; b < kBankBands; b += W) {
      const V xv = L::load(&x[n][b]);
      const V ax = L::abs(xv);
      const V previous = L::load(st.previous + b);
      V since = L::load(st.since + b), magnitude = L::load(st.magnitude + b);
      V amplitude = L::load(st.amplitude + b), frequency = L::load(st.frequency + b);
      const I cross = L::gt(xv, zero) & L::lt(previous, zero);
      if (L::any(cross)) {
        const V w = L::load(s.w + b), omw = L::load(s.oneMinusW + b);
        const V period = L::load(st.period + b), jitter = L::load(st.jitter + b);
        const V e = previous / (previous - xv);
        const V u = since + e;
        const V newPeriod = w * period + omw * u;
        const V newJitter = w * jitter + omw * L::abs(u - newPeriod);
        amplitude = L::select(cross, (magnitude + e * ax) / u * L::splat(2.128f), amplitude);
        frequency = L::select(cross, L::splat(48000.0f) / u, frequency);
        L::store(st.period + b, L::select(cross, newPeriod, period));
        L::store(st.jitter + b, L::select(cross, newJitter, jitter));
        since = L::select(cross, one - e, since + one);
        magnitude = L::select(cross, (one - e) * ax, magnitude + ax);
        L::store(st.amplitude + b, amplitude);
        L::store(st.frequency + b, frequency);
      } else {
        since = since + one;
        magnitude = magnitude + ax;
      }
      L::store(st.previous + b, xv);
      L::store(st.since + b, since);
      L::store(st.magnitude + b, magnitude);
#pragma GCC unroll 2
      for (int v = 0; v < kBankVoices; v++) {
        V smoothed = L::load(st.smoothed[v] + b), level = L::load(st.level[v] + b);
        smoothed = smoothed + L::load(s.frequencyCoefficient[v] + b) * (frequency - smoothed);
        level = level + L::load(s.amplitudeCoefficient[v] + b) * (amplitude * L::load(st.gain[v] + b) - level);
        L::store(st.smoothed[v] + b, smoothed);
        L::store(st.level[v] + b, level);
        const V f = smoothed * L::load(s.ratio[v] + b);
        V p = L::load(st.phase[v] + b) + L::load(st.pull[v] + b) + f * L::splat(2.0833333e-5f);
        p = p - L::trunc_float(p);  // fractional part
        p = L::select(L::lt(p, zero), p + one, p);
        L::store(st.phase[v] + b, p);
        V a = level;
        const I high = L::gt(f, L::splat(12000.0f));
        if (L::any(high)) {
          const V q = (L::splat(0.5f) - f / L::splat(48000.0f)) * L::splat(4.0f);
          a = L::select(high, a * (q * q * q * q), a);
          a = L::select(L::ge(f, L::splat(24000.0f)), zero, a);
        }
        const V xi = p * L::splat(1024.0f);
        const I i = L::min_i(L::trunc(xi), 1023);
        const V fr = xi - L::to_float(i);
        V s0, s1;
        L::gather_pair(sinePairs, i, s0, s1);
        acc[v] = acc[v] + a * (s0 * (one - fr) + s1 * fr);
      }
    }
    for (int v = 0; v < kBankVoices; v++) out[v][n] += L::sum(acc[v]);
  }
  bank_pull<L>(st);
}

}  // namespace
