// Frame and counted kernels, curves and the small filter objects. Audio thread (or any thread): no allocation,
// no locks, no library calls in the loops but fabs. Loops are plain element-by-element forms that the compiler
// turns into 4-lane vector code; the reductions keep four partial sums so that they vectorise too.
#include <cmath>
#include <cstring>

#include "audio/NumericLib.h"

// Element-wise kernels give the plain single-precision result of their formula on every platform: no contraction
// of a * b + c into a fused multiply-add. GCC contracts C++ even in ISO mode wherever the processor fuses (the
// unit), so the build gives this file -ffp-contract=off; clang is told here.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

float exponentialCurve(float x, float base) {
  if (base < 0.0f) return 0.0f;
  if (base > 1.0f) return (std::pow(base, x) - 1.0f) / (base - 1.0f);
  if (base == 1.0f) return x;
  return (1.0f - std::pow(base, x)) / (1.0f - base);
}

float modulations_get_fractional_index_value(float* table, float x) {
  const unsigned i = static_cast<unsigned>(x);
  const float f = x - static_cast<float>(i);
  return (1.0f - f) * table[i] + f * table[i + 1];
}

float modulations_get_fractional_index_value_bounded(float* table, float x, unsigned mask) {
  const unsigned i = static_cast<unsigned>(x);
  const float f = x - static_cast<float>(i);
  return (1.0f - f) * table[i & mask] + f * table[(i + 1) & mask];
}

// ---- Frame kernels ----------------------------------------------------------------------------------------------

void MK_blk_move_SFRAME(const float* src, float* dst) {
  std::memmove(dst, src, sizeof(float) * kFrame);
}

void MK_vecMul_SFRAME(const float* a, const float* b, float* out) {
  for (int i = 0; i < kFrame; i++) out[i] = a[i] * b[i];
}

void MK_vecIncrement_SFRAME(float* acc, const float* x) {
  for (int i = 0; i < kFrame; i++) acc[i] += x[i];
}

void MK_vecOffset_SFRAME(float* v, float c) {
  for (int i = 0; i < kFrame; i++) v[i] += c;
}

void MK_w_vec_SFRAME(const float* a, const float* b, float w, float* out) {
  for (int i = 0; i < kFrame; i++) out[i] = w * a[i] + b[i];
}

void MK_vec_sum_SFRAME(float* a, const float* b, float* out) {
  for (int i = 0; i < kFrame; i++) out[i] = a[i] + b[i];
}

void MK_vec_scale_SFRAME(float* v, float g) {
  for (int i = 0; i < kFrame; i++) v[i] *= g;
}

void MK_vec_scale2_SFRAME(const float* x, float* out, float g) {
  for (int i = 0; i < kFrame; i++) out[i] = g * x[i];
}

void MK_abs_SFRAME(const float* x, float* out) {
  for (int i = 0; i < kFrame; i++) out[i] = std::fabs(x[i]);
}

namespace {

// Four-lane sum of f(x[i]) over a frame: lanes k = i mod 4, then (l0 + l1) + (l2 + l3).
template <class F>
inline float lane_sum16(const float* x, F f) {
  float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < kFrame; i += 4) {
    for (int k = 0; k < 4; k++) l[k] += f(x[i + k]);
  }
  return (l[0] + l[1]) + (l[2] + l[3]);
}

}  // namespace

float MK_vec_sum_square_SFRAME(const float* x) {
  return lane_sum16(x, [](float v) { return v * v; });
}

float MK_vec_sum_elements_SFRAME(const float* x) {
  return lane_sum16(x, [](float v) { return v; });
}

float MK_vec_sum_elm_SFRAME(const float* x) {
  return MK_vec_sum_elements_SFRAME(x);
}

float MK_peak_SFRAME(const float* x) {
  float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < kFrame; i += 4) {
    for (int k = 0; k < 4; k++) {
      const float v = std::fabs(x[i + k]);
      l[k] = v > l[k] ? v : l[k];
    }
  }
  const float a = l[0] > l[1] ? l[0] : l[1];
  const float b = l[2] > l[3] ? l[2] : l[3];
  return a > b ? a : b;
}

float MK_max_SFRAME(float* x) {
  float l[4] = {x[0], x[1], x[2], x[3]};
  for (int i = 4; i < kFrame; i += 4) {
    for (int k = 0; k < 4; k++) l[k] = x[i + k] > l[k] ? x[i + k] : l[k];
  }
  const float a = l[0] > l[1] ? l[0] : l[1];
  const float b = l[2] > l[3] ? l[2] : l[3];
  return a > b ? a : b;
}

float MK_L1_SFRAME(float* x) {
  return lane_sum16(x, [](float v) { return std::fabs(v); }) * 0.0625f;
}

void MK_biquad_SFRAME(float* x, float* b, float* a, float* state, float* out) {
  const float b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
  float s1 = state[0], s2 = state[1];
  for (int n = 0; n < kFrame; n++) {
    const float in = x[n];
    const float y = b0 * in + s1;
    s1 = b1 * in - a1 * y + s2;
    s2 = b2 * in - a2 * y;
    out[n] = y;
  }
  state[0] = s1;
  state[1] = s2;
}

void MK_iir4(float* yHist, const float* xHist, float* out, const float* b, const float* a) {
  for (int n = 0; n < kFrame; n++) {
    const float* xn = xHist + 4 + n;
    const float* yn = yHist + 4 + n;
    const float y = b[0] * xn[0] + b[1] * xn[-1] + b[2] * xn[-2] + b[3] * xn[-3] + b[4] * xn[-4] -
                    (a[1] * yn[-1] + a[2] * yn[-2] + a[3] * yn[-3] + a[4] * yn[-4]);
    yHist[4 + n] = y;
    out[n] = y;
  }
}

// ---- Counted kernels --------------------------------------------------------------------------------------------

void MK_blk_move_SFRAME_UNROLLED(const float* src, float* dst, unsigned n) {
  if (n > 0) std::memmove(dst, src, sizeof(float) * n);
}

void MK_mem_clean_SFRAME_UNROLLED(float* buf, unsigned n) {
  if (n > 0) std::memset(buf, 0, sizeof(float) * n);
}

void MK_vecMul_SFRAME_UNROLLED(const float* a, const float* b, float* out, unsigned n) {
  for (unsigned i = 0; i < n; i++) out[i] = a[i] * b[i];
}

void MK_w_vec_SFRAME_UNROLLED(const float* a, const float* b, float w, float* out, unsigned n) {
  for (unsigned i = 0; i < n; i++) out[i] = w * a[i] + b[i];
}

void MK_vec_cube_SFRAME_UNROLLED(float* x, float* out, unsigned n) {
  for (unsigned i = 0; i < n; i++) out[i] = x[i] * x[i] * x[i];
}

void MK_vec_sum_SFRAME_UNROLLED(float* a, const float* b, float* out, unsigned n) {
  for (unsigned i = 0; i < n; i++) out[i] = a[i] + b[i];
}

void MK_abs_SFRAME_UNROLLED(float* x, float* out, unsigned n) {
  for (unsigned i = 0; i < n; i++) out[i] = std::fabs(x[i]);
}

void MK_vecrecip_SFRAME_UNROLLED(const float* x, float* out, int n) {
  for (int i = 0; i < n; i++) {
    const float v = x[i];
    float r = 1.0f / v;
    r = r * (2.0f - v * r);
    out[i] = r * (2.0f - v * r);
  }
}

float MK_dotprod_SFRAME_UNROLLED(const float* a, const float* b, int n) {
  if (n < 1) return 0.0f;
  float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; k++) l[k] += a[i + k] * b[i + k];
  }
  float sum = (l[0] + l[1]) + (l[2] + l[3]);
  for (; i < n; i++) sum += a[i] * b[i];
  return sum;
}

void MK_fircirc_SFRAME_UNROLLED(const float* x, float* h, float* y, int index, int csize, int nh, int ny) {
  // The nh inputs of one output are a contiguous run of the ring that wraps at most once: two dot products over
  // plain arrays instead of a masked read per tap.
  const int size = 1 << (csize - 1);
  const int mask = size - 1;
  for (int r = 0; r < ny; r++) {
    const int start = (index + r) & mask;
    const int first = nh < size - start ? nh : size - start;
    y[r] = MK_dotprod_SFRAME_UNROLLED(h, x + start, first) + MK_dotprod_SFRAME_UNROLLED(h + first, x, nh - first);
  }
}

void MK_DSPF_sp_lms(const float* x, float* h, const float* desired, float* y, float rate, float error, int nh, int ny) {
  for (int i = 0; i < ny; i++) {
    const float step = rate * error;
    // x[-1] counts as 0: only the first coefficient of the first output would read it.
    const int j0 = i == 0 ? 1 : 0;
    for (int j = j0; j < nh; j++) h[j] += step * x[i + j - 1];
    float l[2] = {0.0f, 0.0f};
    for (int j = 0; j + 1 < nh; j += 2) {
      l[0] += h[j] * x[i + j];
      l[1] += h[j + 1] * x[i + j + 1];
    }
    y[i] = l[0] + l[1];
    error = desired[i] - y[i];
  }
}

// ---- Filter objects ---------------------------------------------------------------------------------------------

void BiquadObjExec_exec(BiquadObjExec* obj, float* in, float* out) {
  MK_biquad_SFRAME(in, obj->b, obj->a, obj->state, out);
}

void IIR4Obj_exec(IIR4ObjExec* obj, float* in, float* out) {
  std::memcpy(obj->xHist + 4, in, sizeof(float) * kFrame);
  MK_iir4(obj->yHist, obj->xHist, out, obj->b, obj->a);
  std::memmove(obj->xHist, obj->xHist + kFrame, sizeof(float) * 4);
  std::memmove(obj->yHist, obj->yHist + kFrame, sizeof(float) * 4);
}

void FIRExecObj_exec(FIRExecObj* obj, float* in, float* out) {
  std::memcpy(obj->ring + obj->index, in, sizeof(float) * kFrame);
  MK_fircirc_SFRAME_UNROLLED(obj->ring, obj->h, out, obj->index, obj->csize, obj->taps, kFrame);
  obj->index = (obj->index + kFrame) & (obj->taps - 1);
}

void SinglePoleIIRObj_exec(SinglePoleIIRObj* obj, float* in, float* out) {
  const float g = obj->g, a1 = obj->a1, a2 = obj->a2;
  float y1 = obj->y1, y2 = obj->y2;
  for (int n = 0; n < kFrame; n++) {
    const float y = g * in[n] - (a1 * y1 + a2 * y2);
    y2 = y1;
    y1 = y;
    out[n] = y;
  }
  obj->y1 = y1;
  obj->y2 = y2;
}
