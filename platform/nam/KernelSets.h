// Each kernel set's entry points; the models pick theirs through these when they are built.
#pragma once

#include "LstmLayer.h"
#include "NamKernels.h"

namespace qvnam {

// A whole-block kernel of one weight shape (see WaveNet.cpp).
using BlockKernel = void (*)(const float* w, int outs, int ins, int kernel, int dil, const float* in, int inStride,
                             const float* bias, const float* mix, const float* cond, const float* add, int addStride,
                             float* out, int outStride, float* skip, int skipStride);

BlockKernel portable_block_kernel(int ins, int kernel, bool tanhSkip);
LstmRun portable_lstm_run();
#if defined(__x86_64__)
BlockKernel avx2_block_kernel(int ins, int kernel, bool tanhSkip);
LstmRun avx2_lstm_run();
#endif

// The kernels of the set in force (active_kernels()).
BlockKernel block_kernel(int ins, int kernel, bool tanhSkip = false);
LstmRun lstm_run();

}  // namespace qvnam
