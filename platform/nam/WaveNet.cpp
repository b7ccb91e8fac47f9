// WaveNet: built on the compile thread, processed on one model thread.
#include "WaveNet.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "Activation.h"
#include "KernelBodies.h"
#include "NamMath.h"
#include "PortableOps.h"

namespace qvnam {

void History::makeRoom(int n) {
  if (pos + n <= cols) return;
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    std::memmove(row, row + pos - lag, sizeof(float) * static_cast<std::size_t>(lag));
  }
  pos = lag;
}

void History::fillBehindNow() {
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    std::fill(row, row + pos, row[pos]);
  }
}

namespace {

// Slack after the lag of each history: rewinds happen at most once per `slack` frames and then copy `lag` frames,
// so their cost per frame stays at about one copy of a column. The extra cache line keeps row strides off
// multiples of 4 KB (dilations are powers of two), where the rows a block reads would compete for the same
// cache sets.
int history_cols(int lag) { return lag + std::max(lag, 4 * kBlock) + 16; }

// Reads the weights in file order.
class WeightCursor {
 public:
  explicit WeightCursor(const std::vector<float>& w) : w_(w) {}
  float next() {
    if (at_ >= w_.size()) throw ModelError("weight list ends early");
    return w_[at_++];
  }
  std::size_t used() const { return at_; }

 private:
  const std::vector<float>& w_;
  std::size_t at_ = 0;
};

// A (possibly grouped) O × I × K weight tensor in file order (group, out, in, tap), stored dense as [o][k][i]
// so that the kernel walks the input rows of one tap in a row.
void read_dense(WeightCursor& wc, float* dst, int outs, int ins, int taps, int groups) {
  std::fill(dst, dst + static_cast<std::size_t>(outs) * static_cast<std::size_t>(taps) * static_cast<std::size_t>(ins), 0.0f);
  const int og = outs / groups;
  const int ig = ins / groups;
  for (int g = 0; g < groups; ++g) {
    for (int o = g * og; o < (g + 1) * og; ++o) {
      for (int i = g * ig; i < (g + 1) * ig; ++i) {
        for (int k = 0; k < taps; ++k) dst[(static_cast<std::size_t>(o) * taps + k) * ins + i] = wc.next();
      }
    }
  }
}

void read_vector(WeightCursor& wc, float* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = wc.next();
}

// The one kernel of the WaveNet, computed a whole block at a time by each kernel set (KernelBodies.h): for each
// output row o and each of the block's frames t,
//   out[o][t] = bias[o] + mix[o]·cond[t] + add[o][t] + Σ_k Σ_i w[o][k][i] · in[i][t - dil·(K-1-k)]
// `in` points at the newest block of row 0 (rows `inStride` apart). A shorter block runs the same code on a
// whole block: the frames past its end read and write only history slack that the next block overwrites before
// anything reads it, and every split of a stream gives the same bits.
inline void run_taps(BlockKernel kernel, const float* w, int outs, int ins, int taps, int dil, const float* in,
                     int inStride, const float* bias, const float* mix, const float* cond, const float* add,
                     int addStride, float* out, int outStride) {
  kernel(w, outs, ins, taps, dil, in, inStride, bias, mix, cond, add, addStride, out, outStride, nullptr, 0);
}

}  // namespace

static_assert(kBlock == kBodyBlock);

BlockKernel portable_block_kernel(int ins, int kernel, bool tanhSkip) {
  return pick_block_body<PortableOps, BlockKernel>(ins, kernel, tanhSkip);
}

WaveNetModel::WaveNetModel(const ModelFile& file, bool prewarm) {
  // Sizes first, so that nothing large is allocated for a file whose histories would not fit.
  std::size_t paramCount = 0, stateCount = 0;
  int maxZ = 1, maxB = 1, maxC = 1, maxH = 1;
  for (const WaveNetArraySpec& s : file.arrays) {
    const std::size_t c = static_cast<std::size_t>(s.channels), b = static_cast<std::size_t>(s.bottleneck);
    const std::size_t rows = static_cast<std::size_t>(s.skipRows());
    paramCount += c * static_cast<std::size_t>(s.inputSize);
    for (const WaveNetLayerSpec& l : s.layers) {
      const std::size_t z = l.gating == Gating::None ? b : 2 * b;
      maxZ = std::max(maxZ, static_cast<int>(z));
      paramCount += z * static_cast<std::size_t>(s.inputSize) * static_cast<std::size_t>(l.kernel);  // a folded first layer
      paramCount += z * c * static_cast<std::size_t>(l.kernel) + 2 * z + c * b + c +
                    (s.head1x1 ? static_cast<std::size_t>(s.head1x1Out) * (b + 1) : 0);
      const std::size_t lag = static_cast<std::size_t>(l.dilation) * static_cast<std::size_t>(l.kernel - 1);
      stateCount += c * static_cast<std::size_t>(history_cols(static_cast<int>(std::min<std::size_t>(lag, kMaxStateFloats))));
      if (stateCount > kMaxStateFloats) throw ModelError("the model's convolution histories would be too large");
    }
    const std::size_t headLag = static_cast<std::size_t>(s.headDilation) * static_cast<std::size_t>(s.headKernel - 1);
    stateCount += rows * static_cast<std::size_t>(history_cols(static_cast<int>(std::min<std::size_t>(headLag, kMaxStateFloats))));
    if (stateCount > kMaxStateFloats) throw ModelError("the model's convolution histories would be too large");
    paramCount += static_cast<std::size_t>(s.headOut) * rows * static_cast<std::size_t>(s.headKernel) + static_cast<std::size_t>(s.headOut);
    maxB = std::max(maxB, s.bottleneck);
    maxC = std::max(maxC, s.channels);
    maxH = std::max(maxH, s.headOut);
  }

  // Grouped matrices are stored dense: a file with few weights may still describe large matrices.
  if (paramCount > kMaxDenseParams) throw ModelError("the model's weight matrices would be too large");
  params_.assign(paramCount, 0.0f);
  state_.assign(stateCount, 0.0f);
  scratch_.assign(static_cast<std::size_t>(1 + maxZ + maxB + 2 * maxC + maxH) * kBlock, 0.0f);
  xBuf_ = scratch_.data();
  zBuf_ = xBuf_ + kBlock;
  aBuf_ = zBuf_ + static_cast<std::size_t>(maxZ) * kBlock;
  outBuf_ = aBuf_ + static_cast<std::size_t>(maxB) * kBlock;
  headBuf_ = outBuf_ + static_cast<std::size_t>(maxC) * kBlock;
  r0Buf_ = headBuf_ + static_cast<std::size_t>(maxH) * kBlock;

  float* p = params_.data();
  float* st = state_.data();
  auto take = [&p](std::size_t n) {
    float* at = p;
    p += n;
    return at;
  };
  auto history = [&st](int rows, int lag) {
    History h;
    h.data = st;
    h.rows = rows;
    h.lag = lag;
    h.cols = history_cols(lag);
    h.pos = lag;
    st += static_cast<std::size_t>(rows) * static_cast<std::size_t>(h.cols);
    return h;
  };

  WeightCursor wc(file.weights);
  for (const WaveNetArraySpec& s : file.arrays) {
    Array a;
    a.shape = s;
    const int c = s.channels, b = s.bottleneck, rows = s.skipRows();
    float* re = take(static_cast<std::size_t>(c) * static_cast<std::size_t>(s.inputSize));
    read_dense(wc, re, c, s.inputSize, 1, 1);
    a.rechannel = re;
    a.rechannelK = block_kernel(s.inputSize, 1);
    // An array fed fewer rows than its channels (the first one: the mono input) folds the rechannel into its first
    // convolution: W_k·(R·u) = (W_k·R)·u reads input_size rows instead of C, and R·u is needed only for the
    // current block's residual.
    a.foldFirst = s.inputSize < c;
    for (const WaveNetLayerSpec& ls : s.layers) {
      Layer l{};
      const bool folded = a.foldFirst && a.layers.empty();
      l.convIns = folded ? s.inputSize : c;
      l.dilation = ls.dilation;
      l.kernel = ls.kernel;
      l.z = ls.gating == Gating::None ? b : 2 * b;
      l.gating = ls.gating;
      l.activation = ls.activation;
      l.secondary = ls.secondary;
      float* conv = take(static_cast<std::size_t>(l.z) * static_cast<std::size_t>(c) * static_cast<std::size_t>(l.kernel));
      read_dense(wc, conv, l.z, c, l.kernel, s.convGroups);
      l.conv = conv;
      if (folded) {
        float* f = take(static_cast<std::size_t>(l.z) * static_cast<std::size_t>(l.kernel) * static_cast<std::size_t>(s.inputSize));
        for (int o = 0; o < l.z; ++o) {
          for (int k = 0; k < l.kernel; ++k) {
            for (int j = 0; j < s.inputSize; ++j) {
              double sum = 0.0;
              for (int i = 0; i < c; ++i) sum += static_cast<double>(conv[(o * l.kernel + k) * c + i]) * re[i * s.inputSize + j];
              f[(o * l.kernel + k) * s.inputSize + j] = static_cast<float>(sum);
            }
          }
        }
        l.conv = f;
      }
      l.convK = block_kernel(l.convIns, l.kernel);
      // A plain Tanh layer whose activation goes straight to the skip rows: one fused pass.
      l.tanhSkipK = ls.gating == Gating::None && !s.head1x1 &&
                            (ls.activation.kind == ActKind::Tanh || ls.activation.kind == ActKind::FastTanh)
                        ? block_kernel(l.convIns, l.kernel, true)
                        : nullptr;
      l.resK = block_kernel(b, 1);
      l.h1K = block_kernel(b, 1);
      float* convBias = take(static_cast<std::size_t>(l.z));
      read_vector(wc, convBias, l.z);
      l.convBias = convBias;
      float* mixin = take(static_cast<std::size_t>(l.z));
      read_dense(wc, mixin, l.z, 1, 1, s.mixinGroups);
      l.mixin = mixin;
      if (s.layer1x1) {
        float* res = take(static_cast<std::size_t>(c) * static_cast<std::size_t>(b));
        read_dense(wc, res, c, b, 1, s.layer1x1Groups);
        float* resBias = take(static_cast<std::size_t>(c));
        read_vector(wc, resBias, c);
        l.res = res;
        l.resBias = resBias;
      }
      if (s.head1x1) {
        float* h1 = take(static_cast<std::size_t>(s.head1x1Out) * static_cast<std::size_t>(b));
        read_dense(wc, h1, s.head1x1Out, b, 1, s.head1x1Groups);
        float* h1Bias = take(static_cast<std::size_t>(s.head1x1Out));
        read_vector(wc, h1Bias, s.head1x1Out);
        l.h1 = h1;
        l.h1Bias = h1Bias;
      }
      l.hist = history(l.convIns, l.dilation * (l.kernel - 1));
      a.layers.push_back(l);
    }
    float* head = take(static_cast<std::size_t>(s.headOut) * static_cast<std::size_t>(rows) * static_cast<std::size_t>(s.headKernel));
    read_dense(wc, head, s.headOut, rows, s.headKernel, 1);
    a.head = head;
    a.headK = block_kernel(rows, s.headKernel);
    if (s.headBias) {
      float* hb = take(static_cast<std::size_t>(s.headOut));
      read_vector(wc, hb, s.headOut);
      a.headBias = hb;
    } else {
      a.headBias = nullptr;
    }
    a.skip = history(rows, s.headDilation * (s.headKernel - 1));
    arrays_.push_back(std::move(a));
  }
  headScale_ = wc.next();
  if (wc.used() != file.weights.size()) throw ModelError("weight list is longer than the configuration needs");

  if (prewarm) prewarmState();
}

// Compile thread, once: the response to permanent silence. With a constant input every tap of a convolution
// sees the same vector, so one frame computed with each history filled with its current input gives the state
// that running zeros through the whole receptive field would leave.
void WaveNetModel::prewarmState() {
  const float zero = 0.0f;
  float ignored = 0.0f;
  filling_ = true;
  processChunk<0>(&zero, &ignored, 1);
  filling_ = false;
}

void WaveNetModel::Process(float* input, float* output, std::size_t numSamples) {
  while (numSamples > 0) {
    const int n = static_cast<int>(std::min<std::size_t>(numSamples, kBlock));
    if (n == kBlock) processChunk<kBlock>(input, output, n);
    else processChunk<0>(input, output, n);
    input += n;
    output += n;
    numSamples -= static_cast<std::size_t>(n);
  }
}

// The layer's activation of the convolution rows in zBuf_; returns where the B activation rows are.
const float* WaveNetModel::activate(const Layer& l, int b) {
  float* top = zBuf_;
  float* bottom = zBuf_ + b * kBlock;
  switch (l.gating) {
    case Gating::None:
      apply_activation(l.activation, top, b, kBlock);
      return top;
    case Gating::Gated:
      apply_activation(l.activation, top, b, kBlock);
      apply_activation(l.secondary, bottom, b, kBlock);
      for (int i = 0; i < b * kBlock; ++i) aBuf_[i] = top[i] * bottom[i];
      return aBuf_;
    case Gating::Blended:
      std::copy(top, top + b * kBlock, aBuf_);
      apply_activation(l.activation, top, b, kBlock);
      apply_activation(l.secondary, bottom, b, kBlock);
      for (int i = 0; i < b * kBlock; ++i) aBuf_[i] = bottom[i] * top[i] + (1.0f - bottom[i]) * aBuf_[i];
      return aBuf_;
  }
  return top;
}

template <int N>
void WaveNetModel::processChunk(const float* x, float* y, int n) {
  const int nn = N > 0 ? N : n;
  std::copy(x, x + nn, xBuf_);
  for (Array& a : arrays_) {
    for (Layer& l : a.layers) l.hist.makeRoom(kBlock);
    a.skip.makeRoom(kBlock);
  }

  const float* u = xBuf_;
  int uStride = kBlock;
  for (std::size_t ai = 0; ai < arrays_.size(); ++ai) {
    Array& a = arrays_[ai];
    const WaveNetArraySpec& s = a.shape;
    const int c = s.channels, b = s.bottleneck, rows = s.skipRows();
    const bool lastArray = ai + 1 == arrays_.size();

    History& first = a.layers.front().hist;
    if (a.foldFirst) {
      for (int r = 0; r < s.inputSize; ++r) std::copy(u + r * uStride, u + r * uStride + nn, first.now() + r * first.cols);
      run_taps(a.rechannelK, a.rechannel, c, s.inputSize, 1, 1, u, uStride, nullptr, nullptr, nullptr, nullptr, 0,
                  r0Buf_, kBlock);
    } else {
      run_taps(a.rechannelK, a.rechannel, c, s.inputSize, 1, 1, u, uStride, nullptr, nullptr, nullptr, nullptr, 0,
                  first.now(), first.cols);
    }

    float* skip = a.skip.now();
    const int skipStride = a.skip.cols;
    for (int r = 0; r < rows; ++r) {
      float* dst = skip + r * skipStride;
      if (ai == 0) std::fill(dst, dst + nn, 0.0f);
      else std::copy(headBuf_ + r * kBlock, headBuf_ + r * kBlock + nn, dst);
    }

    for (std::size_t li = 0; li < a.layers.size(); ++li) {
      Layer& l = a.layers[li];
      if (filling_) l.hist.fillBehindNow();
      const float* act = zBuf_;
      if (l.tanhSkipK != nullptr) {
        l.tanhSkipK(l.conv, l.z, l.convIns, l.kernel, l.dilation, l.hist.now(), l.hist.cols, l.convBias, l.mixin, xBuf_, nullptr,
                    0, zBuf_, kBlock, skip, skipStride);
      } else {
        run_taps(l.convK, l.conv, l.z, l.convIns, l.kernel, l.dilation, l.hist.now(), l.hist.cols, l.convBias, l.mixin, xBuf_,
                    nullptr, 0, zBuf_, kBlock);
        act = activate(l, b);
        if (l.h1) {
          run_taps(l.h1K, l.h1, rows, b, 1, 1, act, kBlock, l.h1Bias, nullptr, nullptr, skip, skipStride, skip,
                      skipStride);
        } else {
          for (int r = 0; r < b; ++r) {
            float* dst = skip + r * skipStride;
            const float* src = act + r * kBlock;
            for (int t = 0; t < nn; ++t) dst[t] += src[t];
          }
        }
      }

      const bool lastLayer = li + 1 == a.layers.size();
      if (!(lastLayer && lastArray)) {  // the last array's residual output feeds nothing
        float* next = lastLayer ? outBuf_ : a.layers[li + 1].hist.now();
        const int nextStride = lastLayer ? kBlock : a.layers[li + 1].hist.cols;
        const bool fromR0 = li == 0 && a.foldFirst;
        const float* in = fromR0 ? r0Buf_ : l.hist.now();
        const int inStride = fromR0 ? kBlock : l.hist.cols;
        if (l.res) {
          run_taps(l.resK, l.res, c, b, 1, 1, act, kBlock, l.resBias, nullptr, nullptr, in, inStride, next, nextStride);
        } else {
          for (int r = 0; r < c; ++r) std::copy(in + r * inStride, in + r * inStride + nn, next + r * nextStride);
        }
      }
      l.hist.pos += nn;
    }

    if (filling_) a.skip.fillBehindNow();
    run_taps(a.headK, a.head, s.headOut, rows, s.headKernel, s.headDilation, skip, skipStride, a.headBias, nullptr, nullptr, nullptr, 0,
            headBuf_, kBlock);
    a.skip.pos += nn;
    u = outBuf_;
    uStride = kBlock;
  }
  for (int t = 0; t < nn; ++t) y[t] = headScale_ * headBuf_[t];
}

}  // namespace qvnam
