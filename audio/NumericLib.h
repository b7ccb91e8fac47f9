// The unit's numeric library: free functions over plain float arrays, single precision, complex arrays
// interleaved (re, im). Log tag "Libs".
//
// Frame kernels (suffix _SFRAME) read and write exactly 16 floats per array (one channel of a cycle), counted
// kernels (_UNROLLED) the given count. Kernels and filter objects never allocate and may run on the audio thread;
// an output may be an input wherever a kernel works element by element. Element-wise kernels give exactly the
// single-precision result of their formula; the reductions (sums, dot product, L1) add in four lanes and so may
// differ from a left-to-right sum in the last bits.
//
// The spectral routines (FFT, spectra, convolution, Hilbert, minimum phase, linear algebra) allocate and run on
// the compile thread only: the shared twiddle table is a plain static without a lock.
#pragma once

#include <cstdint>

// ---- Curve and interpolation ------------------------------------------------------------------------------------

// (base^x - 1)/(base - 1) for base > 1; x for base == 1; (1 - base^x)/(1 - base) for 0 <= base < 1; 0 for base < 0.
float exponentialCurve(float x, float base);
// (1 - f) table[i] + f table[i + 1] with i = x truncated, f = x - i (x >= 0).
float modulations_get_fractional_index_value(float* table, float x);
// The same with both indices ANDed with mask (table size a power of two, mask = size - 1).
float modulations_get_fractional_index_value_bounded(float* table, float x, unsigned mask);

// ---- Frame kernels (16 samples) ---------------------------------------------------------------------------------

constexpr int kFrame = 16;

void MK_blk_move_SFRAME(const float* src, float* dst);
void MK_vecMul_SFRAME(const float* a, const float* b, float* out);
void MK_vecIncrement_SFRAME(float* acc, const float* x);
void MK_vecOffset_SFRAME(float* v, float c);
void MK_w_vec_SFRAME(const float* a, const float* b, float w, float* out);
void MK_vec_sum_SFRAME(float* a, const float* b, float* out);
void MK_vec_scale_SFRAME(float* v, float g);
void MK_vec_scale2_SFRAME(const float* x, float* out, float g);
void MK_abs_SFRAME(const float* x, float* out);
float MK_vec_sum_square_SFRAME(const float* x);
float MK_vec_sum_elements_SFRAME(const float* x);
float MK_vec_sum_elm_SFRAME(const float* x);
float MK_peak_SFRAME(const float* x);
float MK_max_SFRAME(float* x);
float MK_L1_SFRAME(float* x);
// Transposed direct form II over the frame; state = s1, s2; b[0..2] and a[1..2] read, a[0] taken as 1.
void MK_biquad_SFRAME(float* x, float* b, float* a, float* state, float* out);
// Fourth-order direct form I: xHist = 4 previous inputs + 16 new, yHist = 4 previous outputs + room for 16 new
// (written), out = the 16 new outputs.
void MK_iir4(float* yHist, const float* xHist, float* out, const float* b, const float* a);

// ---- Counted kernels (n elements) -------------------------------------------------------------------------------

void MK_blk_move_SFRAME_UNROLLED(const float* src, float* dst, unsigned n);
void MK_mem_clean_SFRAME_UNROLLED(float* buf, unsigned n);
void MK_vecMul_SFRAME_UNROLLED(const float* a, const float* b, float* out, unsigned n);
void MK_w_vec_SFRAME_UNROLLED(const float* a, const float* b, float w, float* out, unsigned n);
void MK_vec_cube_SFRAME_UNROLLED(float* x, float* out, unsigned n);
void MK_vec_sum_SFRAME_UNROLLED(float* a, const float* b, float* out, unsigned n);
void MK_abs_SFRAME_UNROLLED(float* x, float* out, unsigned n);
// 1/x refined by two Newton steps.
void MK_vecrecip_SFRAME_UNROLLED(const float* x, float* out, int n);
// Sum of a[i] b[i]; 0 for n < 1.
float MK_dotprod_SFRAME_UNROLLED(const float* a, const float* b, int n);
// y[r] = sum over i < nh of h[i] x[(index + i + r) & (2^(csize-1) - 1)], r = 0 .. ny-1 (ny a multiple of 4,
// nh at most the ring length 2^(csize-1)).
void MK_fircirc_SFRAME_UNROLLED(const float* x, float* h, float* y, int index, int csize, int nh, int ny);
// Least-mean-squares adaptive FIR of nh taps (nh even) over ny outputs; x holds ny + nh - 1 samples.
void MK_DSPF_sp_lms(const float* x, float* h, const float* desired, float* y, float rate, float error, int nh, int ny);

// ---- Filter objects (one frame per call, state kept in the object) ----------------------------------------------

struct BiquadObjExec {
  float state[2];
  float b[3];
  float a[3];
};
void BiquadObjExec_exec(BiquadObjExec* obj, float* in, float* out);

struct IIR4ObjExec {
  float b[5];
  float a[5];
  float xHist[4 + kFrame];
  float yHist[4 + kFrame];
};
void IIR4Obj_exec(IIR4ObjExec* obj, float* in, float* out);

// The caller fills h, sets taps to a power of two from 16 to 1024 and csize so that 2^(csize-1) == taps.
struct FIRExecObj {
  float h[1024];
  float ring[1024 + kFrame];
  int index;
  int taps;
  int csize;
};
void FIRExecObj_exec(FIRExecObj* obj, float* in, float* out);

struct SinglePoleIIRObj {
  float g;
  float y1;
  float y2;
  float a1;
  float a2;
};
void SinglePoleIIRObj_exec(SinglePoleIIRObj* obj, float* in, float* out);

// ---- FFT (compile thread) ---------------------------------------------------------------------------------------

// Largest FFT size of the entry points below (the platform kit's limit).
constexpr int kMaxFftSize = 65536;
// Largest N of getSpectrum and largest n of fft_convolute (fixed work buffers of 2048 complex points).
constexpr int kSpectrumMaxSize = 2048;
constexpr unsigned kConvoluteMaxSize = 1024;

// The shared twiddle table (2N floats) and the size it was made for (-1 before the first transform).
extern float* twiddles;
extern int twiddlesN;
// 6-bit bit-reversal table handed to the transform routines.
extern unsigned char brev[64];

// Forward FFT of N real samples into N complex points X (natural order). Allocates a temporary buffer.
// N must be a power of two from 2 to kMaxFftSize; otherwise an error is logged and X is left untouched.
void getFft(float* x, float* X, float N);
// Inverse FFT of N complex points X into N complex points y, scaled by 1/N; X is destroyed. Same size rule.
void getIfft(float* X, float* y, float N);
// Makes the shared table fit n; an unsupported n logs an error and keeps the table.
void calculateTwiddles(int n);
// 4 when n is a power of 4, else 2.
int getFtButterflySize(int n);
// spectrum[k] = |X[k]|^2 (or |X[k]| when magnitude != 0) for k < N/2; N at most kSpectrumMaxSize.
void getSpectrum(float* x, float* spectrum, float N, unsigned magnitude);
// Linear convolution of two n-sample sequences through a 2n-point FFT; out = the first n samples, mag (optional)
// = the magnitudes of the first n bins of the product. n a power of two, at most kConvoluteMaxSize.
void fft_convolute(float* x, float* h, unsigned n, float* out, float* mag);
// Analytic signal of the complex array X (n points, n a power of two) into Y; X is kept.
void hilbert2(unsigned n, float* X, float* Y);
// Minimum-phase impulse response (n samples) from a magnitude spectrum of n bins.
void Magnitude2MinPhase(unsigned n, float* mag, float* out);

// ---- Complex and real array helpers -----------------------------------------------------------------------------

void real2Complex(unsigned n, float* x, float* c);
void real2ComplexLeftPad(unsigned n, unsigned pad, float* x, float* c);
void real2ComplexRightPadReversed(unsigned n, unsigned pad, float* x, float* c);
void real2ComplexRightPadReversedBlend(unsigned n, unsigned pad, float* x, float* c, float g, float d);
void complexRemoveImag(unsigned n, float* c);
// b[k] = a[k] b[k].
void complexMultiply(unsigned n, float* a, float* b);
void complexDivision(unsigned n, float* num, float* den, float* out);
void complexAbsArray(unsigned n, float* c, float* out);
void complexSquareArray(unsigned n, float* c, float* out);
void getReal(unsigned n, float* c, float* out);
void getMinusImag(unsigned n, float* c, float* out);
// ln x[k], or -30 where x[k] is 0.
void logArray(unsigned n, float* x, float* out);
void setPhase(unsigned n, float* mag, float* phase, float* c);
void hilbert(unsigned n, float* x, float* c);
// w[k] *= sin^2(pi k / n).
void hann(float* w, int n);

// ---- Spectral measures ------------------------------------------------------------------------------------------

float filterQToBandwidth(float q);
float getPowerInBand(float* spectrum, unsigned n, float f1, float f2);

// ---- Impulse-response utilities ---------------------------------------------------------------------------------

void time_reverse_ir(float* h, int n);
float IRPower(float* h, int n);
float get_norm_ir(float* h, int n);
void normalize_ir(float* h, int n);
void scale_ir(float* h, int n, float g);
float max_vec_pos(float* h, int n);

// ---- Linear algebra (matrices as arrays of row pointers) --------------------------------------------------------

int LUPDecompose(float** A, int N, float tol, int* P);
void LUPSolve(float** A, int* P, float* b, int N, float* x);
void LUPInvert(float** A, int* P, int N, float** IA);
float LUPDeterminant(float** A, int* P, int N);
// Largest n of solveYWSystem.
constexpr int kYuleWalkerMax = 256;
// Yule-Walker equations of order n - 1 from r[0 .. n-1] into a[0 .. n-1]; returns the prediction error.
// n from 1 to kYuleWalkerMax; otherwise, or when the matrix is degenerate, returns 0 and writes nothing.
// Its work matrix lives on the heap (allocated once per calling thread), not on the stack.
float solveYWSystem(float* r, float* a, int n);

// ---- Sine table -------------------------------------------------------------------------------------------------

// 1025 floats: one sine period in 1024 steps plus a guard entry equal to entry 0; null until fast_sin_init().
extern float* fast_sin1024_lut;
// Fills fast_sin1024_lut once (set-up; not thread-safe against a concurrent first call).
void fast_sin_init();
