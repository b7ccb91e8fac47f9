// A plain radix-2 FFT in double precision, for work where accuracy counts more than speed: checks of stored data
// and table generators. Allocates nothing itself; not meant for the audio or neural-model threads. Header-only, so
// that the generators under tools/ use it without the program's libraries.
#pragma once

#include <cmath>
#include <complex>
#include <utility>
#include <vector>

namespace qv {

// The transform of `a` in place (its size a power of two); the inverse is scaled by 1 / size.
inline void fft_double(std::vector<std::complex<double>>& a, bool inverse = false) {
  const int n = static_cast<int>(a.size());
  for (int i = 1, j = 0; i < n; i++) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (int len = 2; len <= n; len <<= 1) {
    const double ang = 2 * M_PI / len * (inverse ? 1 : -1);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (int i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (int k = 0; k < len / 2; k++) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (inverse) {
    for (std::complex<double>& x : a) x /= n;
  }
}

}  // namespace qv
