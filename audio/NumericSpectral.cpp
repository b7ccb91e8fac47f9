// Spectral half of the numeric library. Compile thread only: the transform entry points share one twiddle
// table without a lock, and most routines allocate their work buffers per call.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audio/AlignedNew.h"
#include "audio/NumericLib.h"
#include "dsplib_fft.h"
#include "porting/port_log.h"

namespace {

const char* TAG = "Libs";

// Mirrors the low six bits, so bit 0 trades places with bit 5: 1 becomes 32, and 6 (000110)
// becomes 24 (011000).
constexpr unsigned char reverse6(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 6; b++) r |= ((i >> b) & 1u) << (5 - b);
  return static_cast<unsigned char>(r);
}

bool fft_size_ok(int n) {
  return n >= 2 && n <= kMaxFftSize && (n & (n - 1)) == 0;
}

// The integer size of a size given as a float; 0 (refused later) for anything outside the table's range, NaN
// included, so that the conversion itself is always defined.
int fft_size(float N) {
  // The range test comes first because casting an out-of-range float or a NaN to int is undefined.
  // A fraction is cut off, so 1024.7 gives 1024; 1.0 passes here but fft_size_ok turns it down.
  return N >= 1.0f && N <= static_cast<float>(kMaxFftSize) ? static_cast<int>(N) : 0;
}

// Work buffer of a spectral routine; freed when the routine returns.
struct FloatBuffer {
  explicit FloatBuffer(std::size_t count) : p(qv::alloc_floats16(count)) {}
  ~FloatBuffer() { std::free(p); }
  // Copying is deleted because two owners of one pointer would free it twice.
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  float* p;
};

// Makes the shared table fit n; false (with a log line) when n is not a size the transform supports.
bool ensure_twiddles(int n) {
  if (!fft_size_ok(n)) {
    qv_printf("ERROR (%s): FFT size %d not supported\n", TAG, n);
    return false;
  }
  // A table is tied to its exact size, so a change of n rebuilds it, and callers that alternate
  // between two sizes pay for a rebuild each time.
  if (n == twiddlesN) return true;
  if (twiddlesN > 0) std::free(twiddles);
  // The table takes n complex factors, stored as 2n floats. twiddlesN is set after the fill and
  // must change together with the pointer, since the early return above relies on it alone.
  twiddles = qv::alloc_floats16(2 * static_cast<std::size_t>(n));
  twiddle_gen(twiddles, n);
  twiddlesN = n;
  qv_printf("I (%s): Generated twiddles with size %d\n", TAG, n);
  return true;
}

// Both in and out hold n interleaved complex values, 2n floats each, and w must have been
// generated for this same n. The const_cast is there because the library takes its table through a
// non-const pointer.
void forward(int n, float* in, const float* w, float* out) {
  DSPF_sp_fftSPxSP_natural(n, in, const_cast<float*>(w), out, brev, getFtButterflySize(n), 0, n);
}

void inverse(int n, float* in, const float* w, float* out) {
  DSPF_sp_ifftSPxSP_natural(n, in, const_cast<float*>(w), out, brev, getFtButterflySize(n), 0, n);
}

}  // namespace

float* twiddles = nullptr;
// Size the shared table was built for; -1 means none yet, which also keeps ensure_twiddles from
// freeing a null table.
int twiddlesN = -1;
// The values are constant expressions, so the table is filled before any dynamic initialiser runs.
unsigned char brev[64] = {
#define QV_B4(i) reverse6(i), reverse6(i + 1), reverse6(i + 2), reverse6(i + 3)
    QV_B4(0),  QV_B4(4),  QV_B4(8),  QV_B4(12), QV_B4(16), QV_B4(20), QV_B4(24), QV_B4(28),
    QV_B4(32), QV_B4(36), QV_B4(40), QV_B4(44), QV_B4(48), QV_B4(52), QV_B4(56), QV_B4(60),
#undef QV_B4
};
float* fast_sin1024_lut = nullptr;

// ---- FFT entry points -------------------------------------------------------------------------------------------

int getFtButterflySize(int n) {
  while (n > 1 && n % 4 == 0) n /= 4;
  // Dividing by 4 tells even from odd powers of two: 1024 = 4^5 ends at 1 and gives 4, while 2048
  // ends at 2 and gives 2. The result is the radix of the transform's last stage, so a wrong value
  // here would spoil the output for that size.
  return n == 1 ? 4 : 2;
}

// A refused size is logged and leaves the previous table in place.
void calculateTwiddles(int n) {
  ensure_twiddles(n);
}

// x holds n real samples, and X must have room for 2n floats because all n complex bins are
// written. On a refused size X is left as it was.
void getFft(float* x, float* X, float N) {
  const int n = fft_size(N);
  if (!ensure_twiddles(n)) return;
  FloatBuffer tmp(2 * static_cast<std::size_t>(n));
  real2Complex(static_cast<unsigned>(n), x, tmp.p);
  forward(n, tmp.p, twiddles, X);
}

// The result stays complex, so y needs 2n floats; getReal extracts the signal. X goes straight to
// the transform through a non-const pointer, so a caller that still needs it should keep a copy,
// as hilbert2 does.
void getIfft(float* X, float* y, float N) {
  const int n = fft_size(N);
  if (!ensure_twiddles(n)) return;
  inverse(n, X, twiddles, y);
}

void getSpectrum(float* x, float* spectrum, float N, unsigned magnitude) {
  const int n = fft_size(N);
  // The work buffers below have a fixed size, so this limit has to be checked before they are
  // filled.
  if (n > kSpectrumMaxSize) {
    qv_printf("ERROR (%s): Spectrum size %d above %d\n", TAG, n, kSpectrumMaxSize);
    return;
  }
  if (!ensure_twiddles(n)) return;
  FloatBuffer in(2 * kSpectrumMaxSize);
  FloatBuffer out(2 * kSpectrumMaxSize);
  real2Complex(static_cast<unsigned>(n), x, in.p);
  forward(n, in.p, twiddles, out.p);
  // Bins 0 to n/2 - 1 are written, leaving out the Nyquist bin; a real input makes the upper half
  // a mirror image. With n = 1024, spectrum receives 512 values.
  const unsigned half = static_cast<unsigned>(n / 2);
  if (magnitude != 0) {
    complexAbsArray(half, out.p, spectrum);
  } else {
    complexSquareArray(half, out.p, spectrum);
  }
}

// Writes the first n samples of the linear convolution of x and h. Transforming at 2n leaves room
// for the full 2n - 1 samples, so the tail does not wrap onto the start. x and h are copied before
// out is written, so out may be the same array as either.
void fft_convolute(float* x, float* h, unsigned n, float* out, float* mag) {
  if (n == 0 || n > kConvoluteMaxSize || (n & (n - 1)) != 0) {
    qv_printf("ERROR (%s): Convolution size %u not supported\n", TAG, n);
    return;
  }
  const int m = static_cast<int>(2 * n);
  if (!ensure_twiddles(m)) return;
  FloatBuffer a(2 * kSpectrumMaxSize);  // zeroed: the padding is already in place
  FloatBuffer b(2 * kSpectrumMaxSize);
  FloatBuffer c(2 * kSpectrumMaxSize);
  real2Complex(n, x, a.p);
  real2Complex(n, h, b.p);
  forward(m, a.p, twiddles, c.p);  // X into c
  // Reusing a as the output is possible because X is already in c; the product then replaces H in
  // a, and b, no longer needed as input, takes the inverse.
  forward(m, b.p, twiddles, a.p);  // H into a
  complexMultiply(static_cast<unsigned>(m), c.p, a.p);
  // Taken before the inverse transform, which receives a as its input. These are the first n of
  // the 2n product bins.
  if (mag != nullptr) complexAbsArray(n, a.p, mag);
  inverse(m, a.p, twiddles, b.p);
  getReal(n, b.p, out);
}

// Builds the analytic signal: the real part of Y follows a real X, and the imaginary part is its
// Hilbert transform. X and Y each hold n complex values.
void hilbert2(unsigned n, float* X, float* Y) {
  const int size = static_cast<int>(n);
  if (!fft_size_ok(size)) {
    qv_printf("ERROR (%s): FFT size %d not supported\n", TAG, size);
    return;
  }
  FloatBuffer w(2 * static_cast<std::size_t>(n));
  FloatBuffer work(2 * static_cast<std::size_t>(n));
  FloatBuffer spectrum(2 * static_cast<std::size_t>(n));
  // A private table keeps the shared one at its current size, so a call here does not force a
  // rebuild for the next getFft.
  twiddle_gen(w.p, size);
  std::memcpy(work.p, X, sizeof(float) * 2 * n);
  forward(size, work.p, w.p, spectrum.p);
  // Positive frequencies are doubled to make up for the negative ones cleared below. Bins 0 and
  // n/2 have no partner and keep their value; for n = 8, bins 1 to 3 double and 5 to 7 become
  // zero.
  for (unsigned k = 1; k < n / 2; k++) {
    spectrum.p[2 * k] *= 2.0f;
    spectrum.p[2 * k + 1] *= 2.0f;
  }
  for (unsigned k = n / 2 + 1; k < n; k++) {
    spectrum.p[2 * k] = 0.0f;
    spectrum.p[2 * k + 1] = 0.0f;
  }
  inverse(size, spectrum.p, w.p, Y);
}

// Turns a magnitude response into a minimum-phase impulse response, using the fact that such a
// phase is minus the Hilbert transform of the log magnitude. mag covers all n bins, including the
// mirrored upper half, and is only read; out receives n real samples.
void Magnitude2MinPhase(unsigned n, float* mag, float* out) {
  const int size = static_cast<int>(n);
  if (!fft_size_ok(size)) {
    qv_printf("ERROR (%s): FFT size %d not supported\n", TAG, size);
    return;
  }
  FloatBuffer logmag(n);
  FloatBuffer c(2 * static_cast<std::size_t>(n));
  FloatBuffer analytic(2 * static_cast<std::size_t>(n));
  logArray(n, mag, logmag.p);
  real2Complex(n, logmag.p, c.p);
  hilbert2(n, c.p, analytic.p);
  // logmag is overwritten with the phase here, as its log values have already been copied into c.
  // setPhase then reuses c for the new spectrum, built from the original magnitude.
  getMinusImag(n, analytic.p, logmag.p);  // the phase
  setPhase(n, mag, logmag.p, c.p);
  FloatBuffer w(2 * static_cast<std::size_t>(n));
  twiddle_gen(w.p, size);
  inverse(size, c.p, w.p, analytic.p);
  getReal(n, analytic.p, out);
}

// ---- Complex and real array helpers -----------------------------------------------------------------------------

void real2Complex(unsigned n, float* x, float* c) {
  for (unsigned k = 0; k < n; k++) {
    c[2 * k] = x[k];
    c[2 * k + 1] = 0.0f;
  }
}

// c must hold 2 * (n + pad) floats, with the zeros first and the samples after them.
void real2ComplexLeftPad(unsigned n, unsigned pad, float* x, float* c) {
  std::memset(c, 0, sizeof(float) * 2 * pad);
  real2Complex(n, x, c + 2 * pad);
}

// Samples a, b, c become c, b, a followed by pad zeros. x and c must not overlap, since x is read
// from its end while c is written from its start.
void real2ComplexRightPadReversed(unsigned n, unsigned pad, float* x, float* c) {
  for (unsigned k = 0; k < n; k++) {
    c[2 * k] = x[n - 1 - k];
    c[2 * k + 1] = 0.0f;
  }
  std::memset(c + 2 * n, 0, sizeof(float) * 2 * pad);
}

void real2ComplexRightPadReversedBlend(unsigned n, unsigned pad, float* x, float* c, float g, float d) {
  for (unsigned k = 0; k < n; k++) {
    c[2 * k] = g * x[n - 1 - k];
    c[2 * k + 1] = 0.0f;
  }
  std::memset(c + 2 * n, 0, sizeof(float) * 2 * pad);
  // Slot 0 holds the last input sample after the reversal, so it ends as g * x[n - 1] + d.
  c[0] += d;
}

void complexRemoveImag(unsigned n, float* c) {
  for (unsigned k = 0; k < n; k++) c[2 * k + 1] = 0.0f;
}

void complexMultiply(unsigned n, float* a, float* b) {
  for (unsigned k = 0; k < n; k++) {
    // All four parts are read before b is written, because the product replaces b. This also lets
    // a and b be the same array, which squares it.
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    b[2 * k] = ar * br - ai * bi;
    b[2 * k + 1] = ar * bi + ai * br;
  }
}

// Multiplies by the conjugate of den and divides by its squared magnitude: (1 + 2i) / (1 + i)
// gives d = 2 and 1.5 + 0.5i. No bin of den may be zero. out may be either input.
void complexDivision(unsigned n, float* num, float* den, float* out) {
  for (unsigned k = 0; k < n; k++) {
    const float nr = num[2 * k], ni = num[2 * k + 1], dr = den[2 * k], di = den[2 * k + 1];
    const float d = dr * dr + di * di;
    out[2 * k] = (dr * nr + di * ni) / d;
    out[2 * k + 1] = (dr * ni - di * nr) / d;
  }
}

void complexAbsArray(unsigned n, float* c, float* out) {
  for (unsigned k = 0; k < n; k++) out[k] = std::sqrt(c[2 * k] * c[2 * k] + c[2 * k + 1] * c[2 * k + 1]);
}

void complexSquareArray(unsigned n, float* c, float* out) {
  for (unsigned k = 0; k < n; k++) out[k] = c[2 * k] * c[2 * k] + c[2 * k + 1] * c[2 * k + 1];
}

void getReal(unsigned n, float* c, float* out) {
  for (unsigned k = 0; k < n; k++) out[k] = c[2 * k];
}

void getMinusImag(unsigned n, float* c, float* out) {
  for (unsigned k = 0; k < n; k++) out[k] = -c[2 * k + 1];
}

void logArray(unsigned n, float* x, float* out) {
  // Exact zero has no finite logarithm, so it is replaced by -30, about the natural log of 1e-13.
  // Small positive values are not clamped and can fall below that.
  for (unsigned k = 0; k < n; k++) out[k] = x[k] == 0.0f ? -30.0f : std::log(x[k]);
}

void setPhase(unsigned n, float* mag, float* phase, float* c) {
  for (unsigned k = 0; k < n; k++) {
    c[2 * k] = mag[k] * std::cos(phase[k]);
    c[2 * k + 1] = mag[k] * std::sin(phase[k]);
  }
}

// Fills a spectrum with x as imaginary parts, positive in the lower half and negated in the
// mirrored bins: for n = 8, x[3] goes to bin 3 and -x[3] to bin 5. x is read up to index n/2.
void hilbert(unsigned n, float* x, float* c) {
  c[0] = x[0];
  c[1] = 0.0f;
  for (unsigned k = 1; k < n / 2; k++) {
    c[2 * k] = 0.0f;
    c[2 * k + 1] = x[k];
    c[2 * (n - k)] = 0.0f;
    c[2 * (n - k) + 1] = -x[k];
  }
  c[n] = 0.0f;  // bin n/2
  c[n + 1] = x[n / 2];
}

// Multiplies the data already in w by the window. It is the periodic form, dividing by n and not n
// - 1: n = 4 gives the factors 0, 0.5, 1, 0.5.
void hann(float* w, int n) {
  for (int k = 0; k < n; k++) {
    const float s = std::sin(static_cast<float>(M_PI) * static_cast<float>(k) / static_cast<float>(n));
    w[k] *= s * s;
  }
}

// ---- Spectral measures ------------------------------------------------------------------------------------------

float filterQToBandwidth(float q) {
  if (q <= 0.0f) return 1.0f;
  // The result r is the ratio of the upper band edge to the centre, and solves r - 1/r = 1/q. For
  // q = 1.414 it is 1.414, so the edges centre / r and centre * r lie one octave apart.
  return (std::sqrt(1.0f + 4.0f * q * q) + 1.0f) / (2.0f * q);
}

// n is the full transform size at 48 kHz, and bin k is taken to cover positions k to k + 1. With n
// = 480, a band from 150 to 420 Hz runs from 1.5 to 4.2, giving half of bin 1, all of bins 2 and
// 3, and 0.2 of bin 4.
float getPowerInBand(float* spectrum, unsigned n, float f1, float f2) {
  const float d = static_cast<float>(n) / 48000.0f;
  const float lo = f1 * d, hi = f2 * d;
  const unsigned i = static_cast<unsigned>(lo), j = static_cast<unsigned>(hi);
  if (i == j) return (hi - lo) * spectrum[i];
  // Bin j is read even when hi is a whole number and its weight is zero, so j must be a valid
  // index.
  float sum = (static_cast<float>(i + 1) - lo) * spectrum[i] + (hi - static_cast<float>(j)) * spectrum[j];
  for (unsigned k = i + 1; k < j; k++) sum += spectrum[k];
  return sum;
}

// ---- Impulse-response utilities ---------------------------------------------------------------------------------

void time_reverse_ir(float* h, int n) {
  if (n < 2 || n % 2 != 0) return;  // odd lengths stay as they are
  for (int k = 0; k < n / 2; k++) {
    const float t = h[k];
    h[k] = h[n - 1 - k];
    h[n - 1 - k] = t;
  }
}

float IRPower(float* h, int n) {
  if (n <= 0) return 0.0f;
  // The root of the summed squares, so doubling h doubles the result.
  return std::sqrt(MK_dotprod_SFRAME_UNROLLED(h, h, n));
}

float get_norm_ir(float* h, int n) {
  const float sum = MK_dotprod_SFRAME_UNROLLED(h, h, n);
  return sum > 0.0f ? std::sqrt(sum) : 0.0f;
}

void normalize_ir(float* h, int n) {
  const float norm = get_norm_ir(h, n);
  // A silent response has norm 0 and is left alone, which avoids dividing by zero.
  if (norm > 0.0f) scale_ir(h, n, 1.0f / norm);
}

void scale_ir(float* h, int n, float g) {
  for (int k = 0; k < n; k++) h[k] *= g;
}

float max_vec_pos(float* h, int n) {
  // Starting from zero means a vector without positive entries returns 0.
  float m = 0.0f;
  for (int k = 0; k < n; k++) m = h[k] > m ? h[k] : m;
  return m;
}

// ---- Linear algebra ---------------------------------------------------------------------------------------------

int LUPDecompose(float** A, int N, float tol, int* P) {
  // P has N + 1 entries. The last starts at N and grows by one per row swap, which LUPDeterminant
  // uses for the sign.
  for (int i = 0; i <= N; i++) P[i] = i;
  for (int i = 0; i < N; i++) {
    float max_a = 0.0f;
    int imax = i;
    for (int k = i; k < N; k++) {
      const float abs_a = std::fabs(A[k][i]);
      if (abs_a > max_a) {
        max_a = abs_a;
        imax = k;
      }
    }
    if (max_a < tol) return 0;
    if (imax != i) {
      const int j = P[i];
      P[i] = P[imax];
      P[imax] = j;
      // Only row pointers are swapped, so afterwards the order of A no longer matches the storage
      // behind it.
      float* row = A[i];
      A[i] = A[imax];
      A[imax] = row;
      P[N]++;
    }
    for (int j = i + 1; j < N; j++) {
      A[j][i] /= A[i][i];
      const float f = A[j][i];
      for (int k = i + 1; k < N; k++) A[j][k] -= f * A[i][k];
    }
  }
  return 1;
}

// Forward substitution through L on the permuted b, then back substitution through U. x must be
// separate from b, whose entries are still being read while x is filled.
void LUPSolve(float** A, int* P, float* b, int N, float* x) {
  for (int i = 0; i < N; i++) {
    x[i] = b[P[i]];
    for (int k = 0; k < i; k++) x[i] -= A[i][k] * x[k];
  }
  for (int i = N - 1; i >= 0; i--) {
    for (int k = i + 1; k < N; k++) x[i] -= A[i][k] * x[k];
    x[i] /= A[i][i];
  }
}

void LUPInvert(float** A, int* P, int N, float** IA) {
  for (int j = 0; j < N; j++) {
    for (int i = 0; i < N; i++) {
      // Column j of the permuted identity is the right-hand side, so each pass solves for one
      // column of the inverse.
      IA[i][j] = P[i] == j ? 1.0f : 0.0f;
      for (int k = 0; k < i; k++) IA[i][j] -= A[i][k] * IA[k][j];
    }
    for (int i = N - 1; i >= 0; i--) {
      for (int k = i + 1; k < N; k++) IA[i][j] -= A[i][k] * IA[k][j];
      IA[i][j] /= A[i][i];
    }
  }
}

float LUPDeterminant(float** A, int* P, int N) {
  float det = A[0][0];
  for (int i = 1; i < N; i++) det *= A[i][i];
  // An odd number of row swaps flips the sign of the diagonal product.
  return (P[N] - N) % 2 == 0 ? det : -det;
}

namespace {

// Work area of solveYWSystem: 255 x 255 floats (255 KiB) would not fit the stack of a thread made with the
// system's minimum, so each thread that solves gets one heap block on its first call and keeps it.
struct YuleWalkerWork {
  static constexpr int kOrder = kYuleWalkerMax - 1;
  std::unique_ptr<float[]> matrix{new float[kOrder * kOrder]};
  std::unique_ptr<float* []> rows { new float*[kOrder] };
  std::unique_ptr<int[]> perm{new int[kOrder + 1]};
  std::unique_ptr<float[]> rhs{new float[kOrder]};
};

}  // namespace

// Solves for the prediction coefficients a[0..n-1], with a[0] = 1, from autocorrelations
// r[0..n-1], and returns the prediction error. For r = {1, 0.5} it gives a = {1, -0.5} and 0.75.
// With n = 1 there is no system and the error is r[0].
float solveYWSystem(float* r, float* a, int n) {
  if (n < 1 || n > kYuleWalkerMax) return 0.0f;
  thread_local YuleWalkerWork work;
  const int m = n - 1;
  for (int j = 0; j < m; j++) {
    float* row = work.matrix.get() + static_cast<std::size_t>(j) * YuleWalkerWork::kOrder;
    // The row pointers are set again on every call because LUPDecompose reorders them.
    work.rows[j] = row;
    for (int k = 0; k < m; k++) row[k] = r[std::abs(j - k)];
    work.rhs[j] = -r[j + 1];
  }
  // The tolerance is absolute, so it depends on the scale of r; an all-zero r fails at the first
  // pivot. a is untouched in that case.
  if (m > 0 && LUPDecompose(work.rows.get(), m, 1e-7f, work.perm.get()) == 0) return 0.0f;
  a[0] = 1.0f;
  if (m > 0) LUPSolve(work.rows.get(), work.perm.get(), work.rhs.get(), m, a + 1);
  float err = r[0];
  for (int k = 1; k < n; k++) err += a[k] * r[k];
  return err;
}

// ---- Sine table -------------------------------------------------------------------------------------------------

void fast_sin_init() {
  if (fast_sin1024_lut != nullptr) return;
  float* t = qv::alloc_floats16(1025);
  t[0] = 0.0f;
  // The step is 2 pi / 1024, so the table spans one full turn.
  for (int i = 1; i < 1024; i++) t[i] = std::sin(static_cast<float>(i) * 0.0061359233f);
  // The extra entry repeats the first, so interpolating between entries i and i + 1 needs no wrap
  // at 1023.
  t[1024] = t[0];
  fast_sin1024_lut = t;
}
