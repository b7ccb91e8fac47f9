// The bodies of the hot kernels, written once over a vector type and compiled once per kernel set: by
// WaveNet.cpp and Lstm.cpp for the portable set, by KernelsAvx2.cpp (with AVX2 and FMA enabled) for that set.
// Everything here has internal linkage: each translation unit keeps its own copy, so code built for AVX2 can never
// stand in for the portable copy of another file.
//
// An `Ops` type gives: V (the vector), kWidth (its lanes), kRowsPerPass (output rows whose accumulators stay in
// registers together), load, store, splat, madd(acc, a, b) = acc + a·b (fused where the set has it), and tanh
// (the runtime's rational tanh on every lane, with the same grouping as the scalar form).
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "LstmLayer.h"

namespace qvnam {
namespace {

constexpr int kBodyBlock = 16;  // frames of a whole block (kBlock of the WaveNet)

// The rational tanh of the runtime, scalar, for the LSTM's units that do not fill a vector.
template <class T>
inline T body_tanh_scalar(T x) {
  const T ax = x < 0 ? -x : x;
  const T x2 = x * x;
  return (x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2)) /
         (2.44506634652299f + (2.44506634652299f + x2) * (ax + 0.814642734961073f * x2));
}

// The whole-block convolution kernel (see WaveNet.cpp for what it computes): R output rows per pass so that each
// input vector loaded serves R rows. INS and K fix the input rows and taps at compile time (0: at run time). With
// TANH_SKIP the rows are a plain Tanh layer's convolution: the block leaves as its activation, already added to
// the skip rows.
template <class Ops, int INS, int K, bool TANH_SKIP>
void taps_block_body(const float* __restrict w, int outs, int insRt, int kernelRt, int dil, const float* in,
                     int inStride, const float* bias, const float* mix, const float* cond, const float* add,
                     int addStride, float* out, int outStride, float* skip, int skipStride) {
  using V = typename Ops::V;
  constexpr int kLanes = kBodyBlock / Ops::kWidth;
  const int ins = INS > 0 ? INS : insRt;
  const int kernel = K > 0 ? K : kernelRt;
  V cv[kLanes];
  for (int j = 0; j < kLanes; ++j) cv[j] = mix ? Ops::load(cond + Ops::kWidth * j) : Ops::splat(0.0f);

  auto init = [&](int o, V* acc) {
    const V b = Ops::splat(bias ? bias[o] : 0.0f);
    for (int j = 0; j < kLanes; ++j) acc[j] = b;
    if (mix) {
      const V m = Ops::splat(mix[o]);
      for (int j = 0; j < kLanes; ++j) acc[j] += m * cv[j];
    }
    if (add) {
      const float* a = add + static_cast<std::ptrdiff_t>(o) * addStride;
      for (int j = 0; j < kLanes; ++j) acc[j] += Ops::load(a + Ops::kWidth * j);
    }
  };
  auto finish = [&](int o, const V* acc) {
    float* dst = out + static_cast<std::ptrdiff_t>(o) * outStride;
    if constexpr (TANH_SKIP) {
      float* sk = skip + static_cast<std::ptrdiff_t>(o) * skipStride;
      for (int j = 0; j < kLanes; ++j) {
        const V a = Ops::tanh(acc[j]);
        Ops::store(dst + Ops::kWidth * j, a);
        Ops::store(sk + Ops::kWidth * j, Ops::load(sk + Ops::kWidth * j) + a);
      }
    } else {
      for (int j = 0; j < kLanes; ++j) Ops::store(dst + Ops::kWidth * j, acc[j]);
    }
  };
  auto pass = [&](int o, auto rowsTag) {
    constexpr int R = decltype(rowsTag)::value;
    V acc[R][kLanes];
    for (int r = 0; r < R; ++r) init(o + r, acc[r]);
    const float* w0 = w + static_cast<std::ptrdiff_t>(o) * kernel * ins;
    for (int k = 0; k < kernel; ++k) {
      const float* src = in - static_cast<std::ptrdiff_t>(dil) * (kernel - 1 - k);
      for (int i = 0; i < ins; ++i) {
        const float* s = src + static_cast<std::ptrdiff_t>(i) * inStride;
        V x[kLanes];
        for (int j = 0; j < kLanes; ++j) x[j] = Ops::load(s + Ops::kWidth * j);
        for (int r = 0; r < R; ++r) {
          const V v = Ops::splat(w0[(r * kernel + k) * ins + i]);
          for (int j = 0; j < kLanes; ++j) acc[r][j] = Ops::madd(acc[r][j], v, x[j]);
        }
      }
    }
    for (int r = 0; r < R; ++r) finish(o + r, acc[r]);
  };
  int o = 0;
  for (; o + Ops::kRowsPerPass <= outs; o += Ops::kRowsPerPass) {
    pass(o, std::integral_constant<int, Ops::kRowsPerPass>{});
  }
  for (; o + 2 <= outs && Ops::kRowsPerPass > 2; o += 2) pass(o, std::integral_constant<int, 2>{});
  for (; o < outs; ++o) pass(o, std::integral_constant<int, 1>{});
}

// The block kernel of `Ops` for a shape: fixed-size code for the input widths and tap counts of the trainer's
// architectures (16, 12, 8, 6, 4, 2 channels; 3 taps or a 1x1), the general one otherwise.
template <class Ops, class Kernel>
Kernel pick_block_body(int ins, int kernel, bool tanhSkip) {
  if (tanhSkip) {
    if (ins == 1 && kernel == 3) return &taps_block_body<Ops, 1, 3, true>;
    if (ins == 16 && kernel == 3) return &taps_block_body<Ops, 16, 3, true>;
    if (ins == 12 && kernel == 3) return &taps_block_body<Ops, 12, 3, true>;
    if (ins == 8 && kernel == 3) return &taps_block_body<Ops, 8, 3, true>;
    if (ins == 6 && kernel == 3) return &taps_block_body<Ops, 6, 3, true>;
    if (ins == 4 && kernel == 3) return &taps_block_body<Ops, 4, 3, true>;
    if (ins == 2 && kernel == 3) return &taps_block_body<Ops, 2, 3, true>;
    return &taps_block_body<Ops, 0, 0, true>;
  }
#define QV_NAM_SHAPE(I)                                                   \
  if (ins == I && kernel == 3) return &taps_block_body<Ops, I, 3, false>; \
  if (ins == I && kernel == 1) return &taps_block_body<Ops, I, 1, false>;
  QV_NAM_SHAPE(16)
  QV_NAM_SHAPE(12)
  QV_NAM_SHAPE(8)
  QV_NAM_SHAPE(6)
  QV_NAM_SHAPE(4)
  QV_NAM_SHAPE(2)
  QV_NAM_SHAPE(1)
#undef QV_NAM_SHAPE
  return &taps_block_body<Ops, 0, 0, false>;
}

// One frame of a stacked LSTM (see Lstm.cpp): the gate sums q = b + W·[input; h] with a block of gate rows in
// registers while every column passes, then the cell and hidden updates.
template <class Ops>
inline float lstm_step_body(const LstmNet& net, float x) {
  using V = typename Ops::V;
  constexpr int W = Ops::kWidth;
  const int h = net.hidden;
  const int g4 = 4 * h;
  float* __restrict q = net.q;
  const float* input = &x;
  for (int li = 0; li < net.layerCount; ++li) {
    const LstmLayer& l = net.layers[li];
    const int cols = l.in + h;
    float* __restrict v = net.v;
    for (int j = 0; j < l.in; ++j) v[j] = input[j];
    for (int j = 0; j < h; ++j) v[l.in + j] = l.h[j];
    auto rows = [&](int r, auto countTag) {
      constexpr int N = decltype(countTag)::value;
      V acc[N];
      for (int k = 0; k < N; ++k) acc[k] = Ops::load(l.b + r + W * k);
      for (int j = 0; j < cols; ++j) {
        const float* col = l.w + static_cast<std::ptrdiff_t>(j) * g4 + r;
        const V vj = Ops::splat(v[j]);
        for (int k = 0; k < N; ++k) acc[k] = Ops::madd(acc[k], Ops::load(col + W * k), vj);
      }
      for (int k = 0; k < N; ++k) Ops::store(q + r + W * k, acc[k]);
    };
    int r = 0;
    for (; r + 8 * W <= g4; r += 8 * W) rows(r, std::integral_constant<int, 8>{});
    for (; r + 4 * W <= g4; r += 4 * W) rows(r, std::integral_constant<int, 4>{});
    for (; r + W <= g4; r += W) rows(r, std::integral_constant<int, 1>{});
    for (; r < g4; ++r) {
      float acc = l.b[r];
      for (int j = 0; j < cols; ++j) acc += l.w[static_cast<std::ptrdiff_t>(j) * g4 + r] * v[j];
      q[r] = acc;
    }
    // Gate rows: input i, forget f, cell candidate g, output o; W hidden units at a time, then any rest.
    int j = 0;
    const V half = Ops::splat(0.5f);
    const V one = Ops::splat(1.0f);
    for (; j + W <= h; j += W) {
      const V i4 = half * (Ops::tanh(half * Ops::load(q + j)) + one);
      const V f4 = half * (Ops::tanh(half * Ops::load(q + h + j)) + one);
      const V cand4 = Ops::tanh(Ops::load(q + 2 * h + j));
      const V o4 = half * (Ops::tanh(half * Ops::load(q + 3 * h + j)) + one);
      const V c4 = f4 * Ops::load(l.c + j) + i4 * cand4;
      Ops::store(l.c + j, c4);
      Ops::store(l.h + j, o4 * Ops::tanh(c4));
    }
    for (; j < h; ++j) {
      auto sig = [](float s) { return 0.5f * (body_tanh_scalar(0.5f * s) + 1.0f); };
      const float c = sig(q[h + j]) * l.c[j] + sig(q[j]) * body_tanh_scalar(q[2 * h + j]);
      l.c[j] = c;
      l.h[j] = sig(q[3 * h + j]) * body_tanh_scalar(c);
    }
    input = l.h;
  }
  float y = net.headBias;
  const float* last = net.layers[net.layerCount - 1].h;
  for (int j = 0; j < h; ++j) y += net.headW[j] * last[j];
  return y;
}

template <class Ops>
void lstm_run_body(const LstmNet& net, const float* input, float* output, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) output[i] = lstm_step_body<Ops>(net, input[i]);
}

}  // namespace
}  // namespace qvnam
