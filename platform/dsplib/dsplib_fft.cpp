// Self-sorting (Stockham) radix-4 transform with a final radix-2 stage when N is not a power of 4. Each stage
// reads one buffer and writes the other, so the output comes out in natural order without a bit-reversal pass;
// the caller's input array is the second buffer. A stage of sub-length L uses the L/4 twiddle entries that
// twiddle_gen wrote for it, in the order it wrote them.
#include "dsplib_fft.h"

#include <cmath>
#include <cstring>

namespace {

bool valid_size(int n) { return n >= 2 && n <= kDsplibMaxFftSize && (n & (n - 1)) == 0; }

// One radix-4 stage: s interleaved transforms of length l, read from src and written to dst.
// kSign is -1 for the forward transform and +1 for the inverse.
template <int kSign>
void radix4_stage(int l, int s, const float* __restrict src, float* __restrict dst, const float* __restrict tw) {
  const int m = l / 4;
  for (int p = 0; p < m; p++) {
    const float c1 = tw[6 * p], s1 = kSign * tw[6 * p + 1];
    const float c2 = tw[6 * p + 2], s2 = kSign * tw[6 * p + 3];
    const float c3 = tw[6 * p + 4], s3 = kSign * tw[6 * p + 5];
    const float* a = src + 2 * s * p;
    const float* b = src + 2 * s * (p + m);
    const float* c = src + 2 * s * (p + 2 * m);
    const float* d = src + 2 * s * (p + 3 * m);
    float* y0 = dst + 2 * s * (4 * p);
    float* y1 = y0 + 2 * s;
    float* y2 = y1 + 2 * s;
    float* y3 = y2 + 2 * s;
    for (int q = 0; q < 2 * s; q += 2) {
      const float apc_r = a[q] + c[q], apc_i = a[q + 1] + c[q + 1];
      const float amc_r = a[q] - c[q], amc_i = a[q + 1] - c[q + 1];
      const float bpd_r = b[q] + d[q], bpd_i = b[q + 1] + d[q + 1];
      // j (b - d) for the forward transform, -j (b - d) for the inverse.
      const float jbmd_r = -kSign * -(b[q + 1] - d[q + 1]);
      const float jbmd_i = -kSign * (b[q] - d[q]);
      const float x1_r = amc_r - jbmd_r, x1_i = amc_i - jbmd_i;
      const float x2_r = apc_r - bpd_r, x2_i = apc_i - bpd_i;
      const float x3_r = amc_r + jbmd_r, x3_i = amc_i + jbmd_i;
      y0[q] = apc_r + bpd_r;
      y0[q + 1] = apc_i + bpd_i;
      y1[q] = c1 * x1_r - s1 * x1_i;
      y1[q + 1] = c1 * x1_i + s1 * x1_r;
      y2[q] = c2 * x2_r - s2 * x2_i;
      y2[q + 1] = c2 * x2_i + s2 * x2_r;
      y3[q] = c3 * x3_r - s3 * x3_i;
      y3[q + 1] = c3 * x3_i + s3 * x3_r;
    }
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

}  // namespace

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

void DSPF_sp_fftSPxSP_natural(int N, float* x, float* w, float* y, unsigned char* /*brev*/, int /*n_min*/,
                              int offset, int n_max) {
  if (!valid_size(N) || offset != 0 || n_max != N || x == nullptr || w == nullptr || y == nullptr || x == y) return;
  transform<-1>(N, x, w, y);
}

void DSPF_sp_ifftSPxSP_natural(int N, float* x, float* w, float* y, unsigned char* /*brev*/, int /*n_min*/,
                               int offset, int n_max) {
  if (!valid_size(N) || offset != 0 || n_max != N || x == nullptr || w == nullptr || y == nullptr || x == y) return;
  transform<1>(N, x, w, y);
}
