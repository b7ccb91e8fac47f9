// The transforms in 8 float lanes (four complex points) with fused multiply-adds. The same Stockham radix-4
// stages as the portable kernel: the first stage (one point per butterfly input) takes four butterflies side by
// side and transposes their outputs; later stages take four points of one butterfly input at a time. From 4096
// points, where the two arrays no longer fit the first-level data cache, a power of 4 runs the same stages in
// fewer sweeps of the arrays (blocked_plan below).
#if defined(__AVX2__) && defined(__FMA__)
#include "dsplib_fft_avx2.h"

#include <immintrin.h>

#include <cstring>

namespace {

inline void exchange(float*& a, float*& b) {
  float* t = a;
  a = b;
  b = t;
}

// (re, im) -> (im, re) in every point.
inline __m256 swap_pairs(__m256 v) {
  return _mm256_permute_ps(v, 0xB1);
}

// Every point times (c + i s), c and s given per point in both of its lanes.
inline __m256 rotate(__m256 x, __m256 c, __m256 s) {
  return _mm256_fmaddsub_ps(x, c, _mm256_mul_ps(swap_pairs(x), s));
}

// -j (b - d) in the forward transform's sign convention times kSign: the factor of the butterfly's odd outputs.
template <int kSign>
inline __m256 times_j(__m256 v) {
  // Forward: j v = (-im, re); inverse: -j v = (im, -re).
  const __m256 sign = kSign < 0 ? _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f)
                                : _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
  return _mm256_xor_ps(swap_pairs(v), sign);
}

template <int kSign>
inline void butterfly(__m256 a, __m256 b, __m256 c, __m256 d, __m256& y0, __m256& x1, __m256& x2, __m256& x3) {
  const __m256 apc = _mm256_add_ps(a, c), amc = _mm256_sub_ps(a, c);
  const __m256 bpd = _mm256_add_ps(b, d), jbmd = times_j<kSign>(_mm256_sub_ps(b, d));
  y0 = _mm256_add_ps(apc, bpd);
  x1 = _mm256_sub_ps(amc, jbmd);
  x2 = _mm256_sub_ps(apc, bpd);
  x3 = _mm256_add_ps(amc, jbmd);
}

// The twiddle pairs (c, s) of entries p .. p + 3 of the first stage's table (six floats per entry: pairs 1, 2, 3):
// three loads and six 128/64-bit shuffles instead of twelve scalar loads.
inline void twiddles4(const float* tw, int p, __m256& w1, __m256& w2, __m256& w3) {
  // As 64-bit elements e0 .. e11: entry p + i holds e(3i), e(3i + 1), e(3i + 2).
  const __m256d t0 = _mm256_loadu_pd(reinterpret_cast<const double*>(tw + 6 * p));
  const __m256d t1 = _mm256_loadu_pd(reinterpret_cast<const double*>(tw + 6 * p + 8));
  const __m256d t2 = _mm256_loadu_pd(reinterpret_cast<const double*>(tw + 6 * p + 16));
  const __m256d x = _mm256_permute2f128_pd(t0, t1, 0x30);  // e0 e1 | e6 e7
  const __m256d y = _mm256_permute2f128_pd(t0, t2, 0x21);  // e2 e3 | e8 e9
  const __m256d z = _mm256_permute2f128_pd(t1, t2, 0x30);  // e4 e5 | e10 e11
  w1 = _mm256_castpd_ps(_mm256_shuffle_pd(x, y, 0xA));     // e0 e3 | e6 e9
  w2 = _mm256_castpd_ps(_mm256_shuffle_pd(x, z, 0x5));     // e1 e4 | e7 e10
  w3 = _mm256_castpd_ps(_mm256_shuffle_pd(y, z, 0xA));     // e2 e5 | e8 e11
}

// The first stage (s = 1, m = n / 4 >= 4 butterflies): four butterflies at once.
template <int kSign>
void first_stage(int n, const float* __restrict src, float* __restrict dst, const float* __restrict tw) {
  const int m = n / 4;
  const __m256 flip = _mm256_set1_ps(kSign < 0 ? -0.0f : 0.0f);
  for (int p = 0; p < m; p += 4) {
    __m256 y0, x1, x2, x3;
    butterfly<kSign>(_mm256_loadu_ps(src + 2 * p), _mm256_loadu_ps(src + 2 * (p + m)),
                     _mm256_loadu_ps(src + 2 * (p + 2 * m)), _mm256_loadu_ps(src + 2 * (p + 3 * m)), y0, x1, x2, x3);
    __m256 w1, w2, w3;
    twiddles4(tw, p, w1, w2, w3);
    const __m256 y1 = rotate(x1, _mm256_moveldup_ps(w1), _mm256_xor_ps(_mm256_movehdup_ps(w1), flip));
    const __m256 y2 = rotate(x2, _mm256_moveldup_ps(w2), _mm256_xor_ps(_mm256_movehdup_ps(w2), flip));
    const __m256 y3 = rotate(x3, _mm256_moveldup_ps(w3), _mm256_xor_ps(_mm256_movehdup_ps(w3), flip));
    // Output 4 (p + i) + k takes y_k of butterfly p + i: a 4 x 4 transpose of complex points.
    const __m256d t0 = _mm256_unpacklo_pd(_mm256_castps_pd(y0), _mm256_castps_pd(y1));
    const __m256d t1 = _mm256_unpackhi_pd(_mm256_castps_pd(y0), _mm256_castps_pd(y1));
    const __m256d t2 = _mm256_unpacklo_pd(_mm256_castps_pd(y2), _mm256_castps_pd(y3));
    const __m256d t3 = _mm256_unpackhi_pd(_mm256_castps_pd(y2), _mm256_castps_pd(y3));
    float* out = dst + 8 * p;
    _mm256_storeu_ps(out, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20)));
    _mm256_storeu_ps(out + 8, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20)));
    _mm256_storeu_ps(out + 16, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31)));
    _mm256_storeu_ps(out + 24, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31)));
  }
}

// The first two stages (sub-lengths n and n / 4) in one pass, n >= 64: output point 16 p + 4 k2 + k1 depends only
// on the inputs p + (n / 16) t, t = 0 .. 15. Four neighbouring p at a time: four first-stage butterflies on
// p + (n / 16) j2, j2 = 0 .. 3, then four second-stage butterflies across them, then the same 4 x 4 transposes as
// the first stage. The butterflies and twiddles are those of the two stages, in the same order.
template <int kSign>
void first_two_stages(int n, const float* __restrict src, float* __restrict dst, const float* __restrict tw) {
  const int m = n / 4, m2 = n / 16;
  const float* tw2 = tw + 6 * m;
  const __m256 flip = _mm256_set1_ps(kSign < 0 ? -0.0f : 0.0f);
  for (int p = 0; p < m2; p += 4) {
    __m256 v[4][4];  // v[j2][k1]: first-stage output k1 of the butterflies at p + m2 j2 .. p + m2 j2 + 3
    for (int j2 = 0; j2 < 4; j2++) {
      const int p1 = p + m2 * j2;
      __m256 x1, x2, x3;
      butterfly<kSign>(_mm256_loadu_ps(src + 2 * p1), _mm256_loadu_ps(src + 2 * (p1 + m)),
                       _mm256_loadu_ps(src + 2 * (p1 + 2 * m)), _mm256_loadu_ps(src + 2 * (p1 + 3 * m)), v[j2][0], x1,
                       x2, x3);
      __m256 w1, w2, w3;
      twiddles4(tw, p1, w1, w2, w3);
      v[j2][1] = rotate(x1, _mm256_moveldup_ps(w1), _mm256_xor_ps(_mm256_movehdup_ps(w1), flip));
      v[j2][2] = rotate(x2, _mm256_moveldup_ps(w2), _mm256_xor_ps(_mm256_movehdup_ps(w2), flip));
      v[j2][3] = rotate(x3, _mm256_moveldup_ps(w3), _mm256_xor_ps(_mm256_movehdup_ps(w3), flip));
    }
    __m256 w1, w2, w3;
    twiddles4(tw2, p, w1, w2, w3);
    const __m256 c1 = _mm256_moveldup_ps(w1), s1 = _mm256_xor_ps(_mm256_movehdup_ps(w1), flip);
    const __m256 c2 = _mm256_moveldup_ps(w2), s2 = _mm256_xor_ps(_mm256_movehdup_ps(w2), flip);
    const __m256 c3 = _mm256_moveldup_ps(w3), s3 = _mm256_xor_ps(_mm256_movehdup_ps(w3), flip);
    __m256 y[4][4];  // y[k2][k1]
    for (int k1 = 0; k1 < 4; k1++) {
      __m256 x1, x2, x3;
      butterfly<kSign>(v[0][k1], v[1][k1], v[2][k1], v[3][k1], y[0][k1], x1, x2, x3);
      y[1][k1] = rotate(x1, c1, s1);
      y[2][k1] = rotate(x2, c2, s2);
      y[3][k1] = rotate(x3, c3, s3);
    }
    // Lane i of y[k2][k1] is output 16 (p + i) + 4 k2 + k1.
    for (int k2 = 0; k2 < 4; k2++) {
      const __m256d t0 = _mm256_unpacklo_pd(_mm256_castps_pd(y[k2][0]), _mm256_castps_pd(y[k2][1]));
      const __m256d t1 = _mm256_unpackhi_pd(_mm256_castps_pd(y[k2][0]), _mm256_castps_pd(y[k2][1]));
      const __m256d t2 = _mm256_unpacklo_pd(_mm256_castps_pd(y[k2][2]), _mm256_castps_pd(y[k2][3]));
      const __m256d t3 = _mm256_unpackhi_pd(_mm256_castps_pd(y[k2][2]), _mm256_castps_pd(y[k2][3]));
      float* out = dst + 32 * p + 8 * k2;
      _mm256_storeu_ps(out, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20)));
      _mm256_storeu_ps(out + 32, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20)));
      _mm256_storeu_ps(out + 64, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31)));
      _mm256_storeu_ps(out + 96, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31)));
    }
  }
}

// A later stage: s >= 4 interleaved transforms of length l.
template <int kSign>
void wide_stage(int l, int s, const float* __restrict src, float* __restrict dst, const float* __restrict tw) {
  const int m = l / 4;
  const long run = 2L * s;
  if (m == 1) {
    // The last stage of a power of 4: only the twiddle 1.
    for (long q = 0; q < run; q += 8) {
      __m256 y0, x1, x2, x3;
      butterfly<kSign>(_mm256_loadu_ps(src + q), _mm256_loadu_ps(src + run + q), _mm256_loadu_ps(src + 2 * run + q),
                       _mm256_loadu_ps(src + 3 * run + q), y0, x1, x2, x3);
      _mm256_storeu_ps(dst + q, y0);
      _mm256_storeu_ps(dst + run + q, x1);
      _mm256_storeu_ps(dst + 2 * run + q, x2);
      _mm256_storeu_ps(dst + 3 * run + q, x3);
    }
    return;
  }
  for (int p = 0; p < m; p++) {
    const __m256 c1 = _mm256_set1_ps(tw[6 * p]), s1 = _mm256_set1_ps(kSign * tw[6 * p + 1]);
    const __m256 c2 = _mm256_set1_ps(tw[6 * p + 2]), s2 = _mm256_set1_ps(kSign * tw[6 * p + 3]);
    const __m256 c3 = _mm256_set1_ps(tw[6 * p + 4]), s3 = _mm256_set1_ps(kSign * tw[6 * p + 5]);
    const float* a = src + run * p;
    const float* b = src + run * (p + m);
    const float* c = src + run * (p + 2 * m);
    const float* d = src + run * (p + 3 * m);
    float* y = dst + run * 4 * p;
    for (long q = 0; q < run; q += 8) {
      __m256 y0, x1, x2, x3;
      butterfly<kSign>(_mm256_loadu_ps(a + q), _mm256_loadu_ps(b + q), _mm256_loadu_ps(c + q), _mm256_loadu_ps(d + q),
                       y0, x1, x2, x3);
      _mm256_storeu_ps(y + q, y0);
      _mm256_storeu_ps(y + run + q, rotate(x1, c1, s1));
      _mm256_storeu_ps(y + 2 * run + q, rotate(x2, c2, s2));
      _mm256_storeu_ps(y + 3 * run + q, rotate(x3, c3, s3));
    }
  }
}

// The last stage when n is not a power of 4: s = n / 2 transforms of length 2.
void radix2_stage(int s, const float* __restrict src, float* __restrict dst) {
  const long run = 2L * s;
  for (long q = 0; q < run; q += 8) {
    const __m256 a = _mm256_loadu_ps(src + q), b = _mm256_loadu_ps(src + q + run);
    _mm256_storeu_ps(dst + q, _mm256_add_ps(a, b));
    _mm256_storeu_ps(dst + q + run, _mm256_sub_ps(a, b));
  }
}

// The last stage as one radix-8 step (s = n / 8 transforms of length 8, twiddles all 1) in place of a radix-4
// and a radix-2 stage: one pass over the data less.
template <int kSign>
void radix8_stage(int s, const float* __restrict src, float* __restrict dst) {
  const long run = 2L * s;
  constexpr float kHalfSqrt2 = 0.70710678118654752f;  // cos(pi / 4)
  const __m256 c1 = _mm256_set1_ps(kHalfSqrt2), s1 = _mm256_set1_ps(kSign * kHalfSqrt2);
  const __m256 c3 = _mm256_set1_ps(-kHalfSqrt2);
  for (long q = 0; q < run; q += 8) {
    __m256 e0, e1, e2, e3, o0, o1, o2, o3;
    butterfly<kSign>(_mm256_loadu_ps(src + q), _mm256_loadu_ps(src + 2 * run + q), _mm256_loadu_ps(src + 4 * run + q),
                     _mm256_loadu_ps(src + 6 * run + q), e0, e1, e2, e3);
    butterfly<kSign>(_mm256_loadu_ps(src + run + q), _mm256_loadu_ps(src + 3 * run + q),
                     _mm256_loadu_ps(src + 5 * run + q), _mm256_loadu_ps(src + 7 * run + q), o0, o1, o2, o3);
    // Odd half times exp(-+2 pi i k / 8): 1, (1 -+ i)/sqrt 2, -+i, (-1 -+ i)/sqrt 2.
    o1 = rotate(o1, c1, s1);
    o2 = times_j<-kSign>(o2);
    o3 = rotate(o3, c3, s1);
    _mm256_storeu_ps(dst + q, _mm256_add_ps(e0, o0));
    _mm256_storeu_ps(dst + run + q, _mm256_add_ps(e1, o1));
    _mm256_storeu_ps(dst + 2 * run + q, _mm256_add_ps(e2, o2));
    _mm256_storeu_ps(dst + 3 * run + q, _mm256_add_ps(e3, o3));
    _mm256_storeu_ps(dst + 4 * run + q, _mm256_sub_ps(e0, o0));
    _mm256_storeu_ps(dst + 5 * run + q, _mm256_sub_ps(e1, o1));
    _mm256_storeu_ps(dst + 6 * run + q, _mm256_sub_ps(e2, o2));
    _mm256_storeu_ps(dst + 7 * run + q, _mm256_sub_ps(e3, o3));
  }
}

// The radix-16 step's inner twiddles: v[j2][k1] times exp(-+2 pi i j2 k1 / 16) (m = j2 k1 = 1, 2, 3, 6, 9; m = 4
// is -+i). Inlined, so the constants stay in registers across the caller's loop.
template <int kSign>
[[gnu::always_inline]] inline void twiddles16(__m256 (&v)[4][4]) {
  constexpr float kCos1 = 0.92387953251128676f;  // cos(pi / 8)
  constexpr float kSin1 = 0.38268343236508977f;  // sin(pi / 8)
  constexpr float kHalfSqrt2 = 0.70710678118654752f;
  const __m256 c1 = _mm256_set1_ps(kCos1), s1 = _mm256_set1_ps(kSign * kSin1);
  const __m256 c2 = _mm256_set1_ps(kHalfSqrt2), s2 = _mm256_set1_ps(kSign * kHalfSqrt2);
  const __m256 c3 = _mm256_set1_ps(kSin1), s3 = _mm256_set1_ps(kSign * kCos1);
  const __m256 c6 = _mm256_set1_ps(-kHalfSqrt2);
  const __m256 c9 = _mm256_set1_ps(-kCos1), s9 = _mm256_set1_ps(-kSign * kSin1);
  v[1][1] = rotate(v[1][1], c1, s1);
  v[1][2] = rotate(v[1][2], c2, s2);
  v[1][3] = rotate(v[1][3], c3, s3);
  v[2][1] = rotate(v[2][1], c2, s2);
  v[2][2] = times_j<-kSign>(v[2][2]);
  v[2][3] = rotate(v[2][3], c6, s2);
  v[3][1] = rotate(v[3][1], c3, s3);
  v[3][2] = rotate(v[3][2], c6, s2);
  v[3][3] = rotate(v[3][3], c9, s9);
}

// The last stage as one radix-16 step (s = n / 16 transforms of length 16, twiddles all 1) in place of two
// radix-4 stages: four radix-4 butterflies, the twiddles exp(-+2 pi i j k / 16), four more.
template <int kSign>
void radix16_stage(int s, const float* __restrict src, float* __restrict dst) {
  const long run = 2L * s;
  for (long q = 0; q < run; q += 8) {
    __m256 b[4][4];  // b[j2][k1]
    for (int j2 = 0; j2 < 4; j2++) {
      butterfly<kSign>(_mm256_loadu_ps(src + j2 * run + q), _mm256_loadu_ps(src + (j2 + 4) * run + q),
                       _mm256_loadu_ps(src + (j2 + 8) * run + q), _mm256_loadu_ps(src + (j2 + 12) * run + q), b[j2][0],
                       b[j2][1], b[j2][2], b[j2][3]);
    }
    twiddles16<kSign>(b);
    for (int k1 = 0; k1 < 4; k1++) {
      __m256 y0, y1, y2, y3;
      butterfly<kSign>(b[0][k1], b[1][k1], b[2][k1], b[3][k1], y0, y1, y2, y3);
      _mm256_storeu_ps(dst + k1 * run + q, y0);
      _mm256_storeu_ps(dst + (k1 + 4) * run + q, y1);
      _mm256_storeu_ps(dst + (k1 + 8) * run + q, y2);
      _mm256_storeu_ps(dst + (k1 + 12) * run + q, y3);
    }
  }
}

// The stages from sub-length l = 256 on, when they end in a radix-16 step, column block by column block. From a
// stage of stride s on, every later stage keeps each point's index modulo s, so four neighbouring columns (one
// vector wide, index j * s + k0 .. k0 + 3 for every row j) go through the remaining stages on their own. Each
// block runs in two small buffers that stay in the first-level cache instead of sweeping the whole arrays once
// per stage: the first stage gathers the block from src, the radix-16 step scatters it into dst. The butterflies
// and twiddles are those of the plain plan, in the same order. src may be dst: a block writes only the points it
// has read.
template <int kSign>
void blocked_tail(int s, const float* src, float* dst, const float* __restrict tw) {
  constexpr int kRows = 256;
  alignas(32) float a[2 * 4 * kRows];
  alignas(32) float b[2 * 4 * kRows];
  const long stride = 2L * s;
  const float* tw64 = tw + 6 * (kRows / 4);
  for (int k0 = 0; k0 < s; k0 += 4) {
    // Sub-length 256, four columns of src into rows of four points in a.
    for (int p = 0; p < kRows / 4; p++) {
      const __m256 c1 = _mm256_set1_ps(tw[6 * p]), s1 = _mm256_set1_ps(kSign * tw[6 * p + 1]);
      const __m256 c2 = _mm256_set1_ps(tw[6 * p + 2]), s2 = _mm256_set1_ps(kSign * tw[6 * p + 3]);
      const __m256 c3 = _mm256_set1_ps(tw[6 * p + 4]), s3 = _mm256_set1_ps(kSign * tw[6 * p + 5]);
      const float* in = src + 2L * k0 + stride * p;
      __m256 y0, x1, x2, x3;
      butterfly<kSign>(_mm256_loadu_ps(in), _mm256_loadu_ps(in + stride * (kRows / 4)),
                       _mm256_loadu_ps(in + stride * (kRows / 2)), _mm256_loadu_ps(in + stride * (3 * kRows / 4)), y0,
                       x1, x2, x3);
      float* out = a + 32 * p;
      _mm256_store_ps(out, y0);
      _mm256_store_ps(out + 8, rotate(x1, c1, s1));
      _mm256_store_ps(out + 16, rotate(x2, c2, s2));
      _mm256_store_ps(out + 24, rotate(x3, c3, s3));
    }
    // Sub-length 64 within the block: 16 interleaved transforms.
    wide_stage<kSign>(64, 16, a, b, tw64);
    // The radix-16 step on 64 interleaved transforms of length 16 into dst, whose rows are 16 s points: the
    // block's point 4 d + c of a row is point d s + k0 + c of that row of dst.
    constexpr long kRun = 2 * 64;
    const long out_run = 2L * 16 * s;
    for (long q = 0; q < kRun; q += 8) {
      __m256 v[4][4];
      for (int j2 = 0; j2 < 4; j2++) {
        butterfly<kSign>(_mm256_load_ps(b + j2 * kRun + q), _mm256_load_ps(b + (j2 + 4) * kRun + q),
                         _mm256_load_ps(b + (j2 + 8) * kRun + q), _mm256_load_ps(b + (j2 + 12) * kRun + q), v[j2][0],
                         v[j2][1], v[j2][2], v[j2][3]);
      }
      twiddles16<kSign>(v);
      float* out = dst + q / 8 * 2 * s + 2 * k0;
      for (int k1 = 0; k1 < 4; k1++) {
        __m256 y0, y1, y2, y3;
        butterfly<kSign>(v[0][k1], v[1][k1], v[2][k1], v[3][k1], y0, y1, y2, y3);
        _mm256_storeu_ps(out + k1 * out_run, y0);
        _mm256_storeu_ps(out + (k1 + 4) * out_run, y1);
        _mm256_storeu_ps(out + (k1 + 8) * out_run, y2);
        _mm256_storeu_ps(out + (k1 + 12) * out_run, y3);
      }
    }
  }
}

// Smallest size of the cache-blocked plan: the blocked stages need a stage of sub-length 256 after the first two.
constexpr int kBlockedMinSize = 4096;

// Passes of the plain radix-4 plan with a final radix-2 stage when n is not a power of 4.
int passes(int n) {
  int count = 0;
  for (int l = n; l >= 4; l /= 4) count++;
  return count + ((n & 0x55555555) == 0 ? 1 : 0);
}

// The cache-blocked plan for a power of 4 that ends in a radix-16 step, n >= 4096 (the two arrays together no
// longer fit the first-level data cache): the first two stages in one pass from x into y, the stages between in
// the plain ping-pong, the stages from sub-length 256 on block by block and in place in y. Returns y.
template <int kSign>
float* blocked_plan(int n, float* x, const float* w, float* y) {
  first_two_stages<kSign>(n, x, y, w);
  const float* tw = w + 6 * (n / 4 + n / 16);
  int s = 16;
  float* src = y;
  float* dst = x;
  for (int l = n / 16; l > 256; l /= 4) {
    wide_stage<kSign>(l, s, src, dst, tw);
    tw += 6 * (l / 4);
    s *= 4;
    exchange(src, dst);
  }
  blocked_tail<kSign>(s, src, y, tw);
  return y;
}

// The plain plan: one pass per stage. Returns the array holding the result.
template <int kSign>
float* plain_plan(int n, float* x, const float* w, float* y, bool radix8, bool radix16) {
  float* src = x;
  float* dst = y;
  first_stage<kSign>(n, src, dst, w);
  const float* tw = w + 6 * (n / 4);
  int l = n / 4, s = 4;
  exchange(src, dst);
  if (radix8 && l == 8) {
    radix8_stage<kSign>(s, src, dst);
    exchange(src, dst);
    l = 1;
  }
  while (l >= 4) {
    wide_stage<kSign>(l, s, src, dst, tw);
    tw += 6 * (l / 4);
    l /= 4;
    s *= 4;
    exchange(src, dst);
    if ((radix8 && l == 8) || (radix16 && l == 16)) {
      if (l == 8) {
        radix8_stage<kSign>(s, src, dst);
      } else {
        radix16_stage<kSign>(s, src, dst);
      }
      exchange(src, dst);
      l = 1;
    }
  }
  if (l == 2) {
    radix2_stage(s, src, dst);
    exchange(src, dst);
  }
  return src;
}

template <int kSign>
void transform(int n, float* x, const float* w, float* y) {
  // An odd number of passes ends in y; an even one would need a copy, so a size that is not a power of 4 then
  // ends with one radix-8 step instead of a radix-4 and a radix-2 stage, and a power of 4 with one radix-16 step
  // instead of two radix-4 stages.
  const bool even = passes(n) % 2 == 0;
  const bool radix8 = (n & 0x55555555) == 0 && even && n >= 64;
  const bool radix16 = (n & 0x55555555) != 0 && even && n >= 256;
  const float* src = radix16 && n >= kBlockedMinSize ? blocked_plan<kSign>(n, x, w, y)
                                                     : plain_plan<kSign>(n, x, w, y, radix8, radix16);
  if (kSign > 0) {
    const __m256 scale = _mm256_set1_ps(1.0f / static_cast<float>(n));
    for (long i = 0; i < 2L * n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(src + i), scale));
  } else if (src != y) {
    std::memcpy(y, src, sizeof(float) * 2 * static_cast<size_t>(n));
  }
}

}  // namespace

void dsplib_fft_avx2(int sign, int n, float* x, const float* w, float* y) {
  if (sign < 0) {
    transform<-1>(n, x, w, y);
  } else {
    transform<1>(n, x, w, y);
  }
}
#endif
