// Self-sorting (Stockham) radix-4 transform with a final radix-2 stage when N is not a power of 4. Each stage
// reads one buffer and writes the other, so the output comes out in natural order without a bit-reversal pass;
// the caller's input array is the second buffer. A stage of sub-length L uses the L/4 twiddle entries that
// twiddle_gen wrote for it, in the order it wrote them.
#include "dsplib_fft.h"

#include <cmath>
#include <cstring>

#include "dsplib_fft_avx2.h"

namespace {

bool valid_size(int n) {
  return n >= 2 && n <= kDsplibMaxFftSize && (n & (n - 1)) == 0;
}

// Four float lanes holding two complex points (SSE on the host, NEON on the unit).
typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, V4 v) {
  std::memcpy(p, &v, sizeof v);
}

// (re, im) -> (im, re) in both halves.
inline V4 swap_pairs(V4 v) {
  return __builtin_shufflevector(v, v, 1, 0, 3, 2);
}

// Both points times the twiddle (c + i s).
inline V4 rotate(V4 x, float c, float s) {
  const V4 cs = {c, c, c, c};
  const V4 sn = {-s, s, -s, s};
  return x * cs + swap_pairs(x) * sn;
}

// One radix-4 stage: s interleaved transforms of length l, read from src and written to dst.
// kSign is -1 for the forward transform and +1 for the inverse.
template <int kSign>
void radix4_stage(int l, int s, const float* __restrict src, float* __restrict dst, const float* __restrict tw) {
  const int m = l / 4;
  for (int p = 0; p < m; p++) {
    const float c1 = tw[6 * p], s1 = kSign * tw[6 * p + 1];
    const float c2 = tw[6 * p + 2], s2 = kSign * tw[6 * p + 3];
    const float c3 = tw[6 * p + 4], s3 = kSign * tw[6 * p + 5];
    const float* __restrict a = src + 2 * s * p;
    const float* __restrict b = src + 2 * s * (p + m);
    const float* __restrict c = src + 2 * s * (p + 2 * m);
    const float* __restrict d = src + 2 * s * (p + 3 * m);
    float* __restrict y0 = dst + 2 * s * (4 * p);
    float* __restrict y1 = y0 + 2 * s;
    float* __restrict y2 = y1 + 2 * s;
    float* __restrict y3 = y2 + 2 * s;
    if (s >= 2) {
      // j (b - d) for the forward transform, -j (b - d) for the inverse.
      const V4 sgn = {static_cast<float>(kSign), static_cast<float>(-kSign), static_cast<float>(kSign),
                      static_cast<float>(-kSign)};
      for (int q = 0; q < 2 * s; q += 4) {
        const V4 va = load4(a + q), vb = load4(b + q), vc = load4(c + q), vd = load4(d + q);
        const V4 apc = va + vc, amc = va - vc, bpd = vb + vd;
        const V4 jbmd = swap_pairs(vb - vd) * sgn;
        store4(y0 + q, apc + bpd);
        store4(y1 + q, rotate(amc - jbmd, c1, s1));
        store4(y2 + q, rotate(apc - bpd, c2, s2));
        store4(y3 + q, rotate(amc + jbmd, c3, s3));
      }
      continue;
    }
    const float apc_r = a[0] + c[0], apc_i = a[1] + c[1];
    const float amc_r = a[0] - c[0], amc_i = a[1] - c[1];
    const float bpd_r = b[0] + d[0], bpd_i = b[1] + d[1];
    const float jbmd_r = kSign * (b[1] - d[1]);
    const float jbmd_i = -kSign * (b[0] - d[0]);
    const float x1_r = amc_r - jbmd_r, x1_i = amc_i - jbmd_i;
    const float x2_r = apc_r - bpd_r, x2_i = apc_i - bpd_i;
    const float x3_r = amc_r + jbmd_r, x3_i = amc_i + jbmd_i;
    y0[0] = apc_r + bpd_r;
    y0[1] = apc_i + bpd_i;
    y1[0] = c1 * x1_r - s1 * x1_i;
    y1[1] = c1 * x1_i + s1 * x1_r;
    y2[0] = c2 * x2_r - s2 * x2_i;
    y2[1] = c2 * x2_i + s2 * x2_r;
    y3[0] = c3 * x3_r - s3 * x3_i;
    y3[1] = c3 * x3_i + s3 * x3_r;
  }
}

// The last stage when N is not a power of 4: s transforms of length 2.
void radix2_stage(int s, const float* __restrict src, float* __restrict dst) {
  for (int q = 0; q < 2 * s; q++) {
    const float a = src[q], b = src[q + 2 * s];
    dst[q] = a + b;
    dst[q + 2 * s] = a - b;
  }
}

template <int kSign>
void transform(int n, float* x, const float* w, float* y) {
  float* src = x;
  float* dst = y;
  int s = 1;
  int l = n;
  const float* tw = w;
  while (l >= 4) {
    radix4_stage<kSign>(l, s, src, dst, tw);
    tw += 6 * (l / 4);
    l /= 4;
    s *= 4;
    float* t = src;
    src = dst;
    dst = t;
  }
  if (l == 2) {
    radix2_stage(s, src, dst);
    float* t = src;
    src = dst;
    dst = t;
  }
  // src holds the result now.
  if (kSign > 0) {
    const float scale = 1.0f / static_cast<float>(n);
    for (int i = 0; i < 2 * n; i++) y[i] = src[i] * scale;
  } else if (src != y) {
    std::memcpy(y, src, sizeof(float) * 2 * static_cast<size_t>(n));
  }
}

bool avx2_fma() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// The 8-lane kernel needs four butterflies in its first stage.
constexpr int kAvx2MinSize = 16;

void run(DsplibFftKernel kernel, bool inverse, int n, float* x, const float* w, float* y) {
#if defined(__x86_64__)
  if (kernel == kDsplibFftAvx2Fma && n >= kAvx2MinSize && avx2_fma()) {
    dsplib_fft_avx2(inverse ? 1 : -1, n, x, w, y);
    return;
  }
#endif
  if (inverse) {
    transform<1>(n, x, w, y);
  } else {
    transform<-1>(n, x, w, y);
  }
}

}  // namespace

bool dsplib_fft_kernel_available(DsplibFftKernel kernel) {
  return kernel == kDsplibFftPortable || (kernel == kDsplibFftAvx2Fma && avx2_fma());
}

const char* dsplib_fft_kernel_name(DsplibFftKernel kernel) {
#if defined(__aarch64__)
  const char* portable = "neon";
#elif defined(__x86_64__)
  const char* portable = "sse2";
#else
  const char* portable = "portable";
#endif
  return kernel == kDsplibFftAvx2Fma ? "avx2+fma" : portable;
}

void dsplib_fft_run(DsplibFftKernel kernel, bool inverse, int N, float* x, const float* w, float* y) {
  if (!valid_size(N) || x == nullptr || w == nullptr || y == nullptr || x == y) return;
  run(kernel, inverse, N, x, w, y);
}

int twiddle_count(int n) {
  int count = 0;
  for (int j = 1; j <= n / 4; j *= 4) {
    for (int i = 0; i < n / 4; i += j) count += 6;
  }
  return count;
}

void twiddle_gen(float* w, int n) {
  int k = 0;
  for (int j = 1; j <= n / 4; j *= 4) {
    for (int i = 0; i < n / 4; i += j) {
      const float a1 = static_cast<float>(i * 6.283185308 / n);
      const float a2 = static_cast<float>(i * 12.566370616 / n);
      const float a3 = static_cast<float>(i * 18.849555924 / n);
      w[k++] = std::cos(a1);
      w[k++] = std::sin(a1);
      w[k++] = std::cos(a2);
      w[k++] = std::sin(a2);
      w[k++] = std::cos(a3);
      w[k++] = std::sin(a3);
    }
  }
}

void DSPF_sp_fftSPxSP_natural(int N, float* x, float* w, float* y, unsigned char* /*brev*/, int /*n_min*/, int offset,
                              int n_max) {
  if (!valid_size(N) || offset != 0 || n_max != N || x == nullptr || w == nullptr || y == nullptr || x == y) return;
  run(avx2_fma() ? kDsplibFftAvx2Fma : kDsplibFftPortable, false, N, x, w, y);
}

void DSPF_sp_ifftSPxSP_natural(int N, float* x, float* w, float* y, unsigned char* /*brev*/, int /*n_min*/, int offset,
                               int n_max) {
  if (!valid_size(N) || offset != 0 || n_max != N || x == nullptr || w == nullptr || y == nullptr || x == y) return;
  run(avx2_fma() ? kDsplibFftAvx2Fma : kDsplibFftPortable, true, N, x, w, y);
}
