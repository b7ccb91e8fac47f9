// Single-precision complex FFT with the calling convention of the DSP kit the unit's numeric library was written
// against: interleaved (re, im) arrays, a caller-made twiddle table, natural-order output.
//
// Threads: any; the routines keep no state. They run on the compile thread in this system (the tuner's analysis).
#pragma once

// Fills w with the twiddle table for an n-point transform (n a power of two, at least 2); it takes at most 2n floats.
// For j = 1, 4, 16, ... while j <= n/4 and i = 0, j, 2j, ... while i < n/4 it appends cos(a), sin(a), cos(2a),
// sin(2a), cos(3a), sin(3a) with a = 2 pi i / n (angle formed in double, rounded to float, then float sin/cos).
void twiddle_gen(float* w, int n);

// Number of floats that twiddle_gen writes for n.
int twiddle_count(int n);

// Forward DFT of N complex points x into y, natural order, unscaled: Y[k] = sum x[m] exp(-2 pi i k m / N).
// x is working memory and is destroyed. w must come from twiddle_gen for the same N. n_min is the radix of the
// last stage (4 when N is a power of 4, else 2). brev, offset and n_max belong to the convention for splitting a
// transform over several calls, which this kit does not do: brev is not read, offset must be 0 and n_max N.
// N must be a power of two from 2 to 65536; anything else leaves y untouched.
void DSPF_sp_fftSPxSP_natural(int N, float* x, float* w, float* y, unsigned char* brev, int n_min, int offset,
                              int n_max);

// Inverse DFT of N complex points x into y, natural order, scaled by 1/N. Same arguments and limits as above.
void DSPF_sp_ifftSPxSP_natural(int N, float* x, float* w, float* y, unsigned char* brev, int n_min, int offset,
                               int n_max);

// The kernels of the transforms: the portable one in the compiler's 4-lane vectors (SSE2 on x86-64, NEON on the
// unit) and, on x86-64 processors that have AVX2 and FMA, an 8-lane one. The entry points above run the fastest
// kernel this processor has; tests and benchmarks run each.
enum DsplibFftKernel { kDsplibFftPortable = 0, kDsplibFftAvx2Fma = 1 };
bool dsplib_fft_kernel_available(DsplibFftKernel kernel);
const char* dsplib_fft_kernel_name(DsplibFftKernel kernel);
// The forward (inverse false) or inverse transform with the given kernel (the portable one when the given one is
// not available); same arguments and limits as the entry points.
void dsplib_fft_run(DsplibFftKernel kernel, bool inverse, int N, float* x, const float* w, float* y);

// Largest transform size the kit accepts.
constexpr int kDsplibMaxFftSize = 65536;
