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
int history_cols(int lag) {
  return lag + std::max(lag, 4 * kBlock) + 16;
}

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
  std::fill(dst, dst + static_cast<std::size_t>(outs) * static_cast<std::size_t>(taps) * static_cast<std::size_t>(ins),
            0.0f);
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

namespace {

// What a model needs, computed from its shapes alone before anything large is allocated.
struct Sizes {
  std::size_t params = 0, state = 0;
  int maxZ = 1, maxB = 1, maxC = 1, maxH = 1;
};

std::size_t history_floats(std::size_t rows, std::size_t lag) {
  return rows * static_cast<std::size_t>(history_cols(static_cast<int>(std::min<std::size_t>(lag, kMaxStateFloats))));
}

// Throws when the histories or the dense weight matrices would be too large.
Sizes measure(const ModelFile& file) {
  Sizes z;
  for (const WaveNetArraySpec& s : file.arrays) {
    const std::size_t c = static_cast<std::size_t>(s.channels), b = static_cast<std::size_t>(s.bottleneck);
    const std::size_t in = static_cast<std::size_t>(s.inputSize);
    z.params += c * in;
    for (const WaveNetLayerSpec& l : s.layers) {
      const std::size_t conv = l.gating == Gating::None ? b : 2 * b;
      const std::size_t k = static_cast<std::size_t>(l.kernel);
      z.maxZ = std::max(z.maxZ, static_cast<int>(conv));
      z.params += conv * in * k;  // a folded first layer
      z.params +=
          conv * c * k + 2 * conv + c * b + c + (s.head1x1 ? static_cast<std::size_t>(s.head1x1Out) * (b + 1) : 0);
      z.state += history_floats(c, static_cast<std::size_t>(l.dilation) * (k - 1));
      if (z.state > kMaxStateFloats) throw ModelError("the model's convolution histories would be too large");
    }
    const std::size_t rows = static_cast<std::size_t>(s.skipRows());
    const std::size_t headK = static_cast<std::size_t>(s.headKernel);
    z.state += history_floats(rows, static_cast<std::size_t>(s.headDilation) * (headK - 1));
    if (z.state > kMaxStateFloats) throw ModelError("the model's convolution histories would be too large");
    z.params += static_cast<std::size_t>(s.headOut) * rows * headK + static_cast<std::size_t>(s.headOut);
    z.maxB = std::max(z.maxB, s.bottleneck);
    z.maxC = std::max(z.maxC, s.channels);
    z.maxH = std::max(z.maxH, s.headOut);
  }
  // Grouped matrices are stored dense: a file with few weights may still describe large matrices.
  if (z.params > kMaxDenseParams) throw ModelError("the model's weight matrices would be too large");
  return z;
}

}  // namespace

// Builds a model's arrays from the file's weights, carving the weights and histories out of the model's two
// allocations in file order.
struct WaveNetModel::Builder {
  WaveNetModel& m;
  WeightCursor wc;
  float* p;   // next free weight
  float* st;  // next free history

  Builder(WaveNetModel& model, const ModelFile& file, const Sizes& z) : m(model), wc(file.weights) {
    m.params_.assign(z.params, 0.0f);
    m.state_.assign(z.state, 0.0f);
    m.scratch_.assign(static_cast<std::size_t>(1 + z.maxZ + z.maxB + 2 * z.maxC + z.maxH) * kBlock, 0.0f);
    m.xBuf_ = m.scratch_.data();
    m.zBuf_ = m.xBuf_ + kBlock;
    m.aBuf_ = m.zBuf_ + static_cast<std::size_t>(z.maxZ) * kBlock;
    m.outBuf_ = m.aBuf_ + static_cast<std::size_t>(z.maxB) * kBlock;
    m.headBuf_ = m.outBuf_ + static_cast<std::size_t>(z.maxC) * kBlock;
    m.r0Buf_ = m.headBuf_ + static_cast<std::size_t>(z.maxH) * kBlock;
    p = m.params_.data();
    st = m.state_.data();
  }

  float* take(std::size_t n) {
    float* at = p;
    p += n;
    return at;
  }
  // A dense O × I × K tensor (or vector) read from the file into the next free weights.
  const float* dense(int outs, int ins, int taps, int groups) {
    float* at = take(static_cast<std::size_t>(outs) * static_cast<std::size_t>(ins) * static_cast<std::size_t>(taps));
    read_dense(wc, at, outs, ins, taps, groups);
    return at;
  }
  const float* vector(int n) {
    float* at = take(static_cast<std::size_t>(n));
    read_vector(wc, at, n);
    return at;
  }
  History history(int rows, int lag) {
    History h;
    h.data = st;
    h.rows = rows;
    h.lag = lag;
    h.cols = history_cols(lag);
    h.pos = lag;
    st += static_cast<std::size_t>(rows) * static_cast<std::size_t>(h.cols);
    return h;
  }

  // W_k·R for a first layer that convolves the array input instead of its rechannelled rows: W_k·(R·u) =
  // (W_k·R)·u reads input_size rows instead of C, and R·u is needed only for the current block's residual.
  const float* fold(const float* conv, const float* re, int z, int kernel, int c, int inputs) {
    float* f = take(static_cast<std::size_t>(z) * static_cast<std::size_t>(kernel) * static_cast<std::size_t>(inputs));
    for (int o = 0; o < z; ++o) {
      for (int k = 0; k < kernel; ++k) {
        for (int j = 0; j < inputs; ++j) {
          double sum = 0.0;
          for (int i = 0; i < c; ++i) sum += static_cast<double>(conv[(o * kernel + k) * c + i]) * re[i * inputs + j];
          f[(o * kernel + k) * inputs + j] = static_cast<float>(sum);
        }
      }
    }
    return f;
  }

  Layer layer(const WaveNetArraySpec& s, const WaveNetLayerSpec& ls, const float* rechannel, bool folded) {
    const int c = s.channels, b = s.bottleneck;
    Layer l{};
    l.convIns = folded ? s.inputSize : c;
    l.dilation = ls.dilation;
    l.kernel = ls.kernel;
    l.z = ls.gating == Gating::None ? b : 2 * b;
    l.gating = ls.gating;
    l.activation = ls.activation;
    l.secondary = ls.secondary;
    l.conv = dense(l.z, c, l.kernel, s.convGroups);
    if (folded) l.conv = fold(l.conv, rechannel, l.z, l.kernel, c, s.inputSize);
    l.convK = block_kernel(l.convIns, l.kernel);
    // A plain Tanh layer whose activation goes straight to the skip rows: one fused pass.
    const bool tanh = ls.activation.kind == ActKind::Tanh || ls.activation.kind == ActKind::FastTanh;
    l.tanhSkipK = ls.gating == Gating::None && !s.head1x1 && tanh ? block_kernel(l.convIns, l.kernel, true) : nullptr;
    l.resK = block_kernel(b, 1);
    l.h1K = block_kernel(b, 1);
    l.convBias = vector(l.z);
    l.mixin = dense(l.z, 1, 1, s.mixinGroups);
    if (s.layer1x1) {
      l.res = dense(c, b, 1, s.layer1x1Groups);
      l.resBias = vector(c);
    }
    if (s.head1x1) {
      l.h1 = dense(s.head1x1Out, b, 1, s.head1x1Groups);
      l.h1Bias = vector(s.head1x1Out);
    }
    l.hist = history(l.convIns, l.dilation * (l.kernel - 1));
    return l;
  }

  Array array(const WaveNetArraySpec& s) {
    Array a;
    a.shape = s;
    const int c = s.channels, rows = s.skipRows();
    a.rechannel = dense(c, s.inputSize, 1, 1);
    a.rechannelK = block_kernel(s.inputSize, 1);
    // An array fed fewer rows than its channels (the first one: the mono input) folds the rechannel into its
    // first convolution.
    a.foldFirst = s.inputSize < c;
    for (const WaveNetLayerSpec& ls : s.layers)
      a.layers.push_back(layer(s, ls, a.rechannel, a.foldFirst && a.layers.empty()));
    a.head = dense(s.headOut, rows, s.headKernel, 1);
    a.headK = block_kernel(rows, s.headKernel);
    a.headBias = s.headBias ? vector(s.headOut) : nullptr;
    a.skip = history(rows, s.headDilation * (s.headKernel - 1));
    return a;
  }
};

WaveNetModel::WaveNetModel(const ModelFile& file, bool prewarm) {
  const Sizes sizes = measure(file);
  Builder build(*this, file, sizes);
  for (const WaveNetArraySpec& s : file.arrays) arrays_.push_back(build.array(s));
  headScale_ = build.wc.next();
  if (build.wc.used() != file.weights.size()) throw ModelError("weight list is longer than the configuration needs");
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
    if (n == kBlock)
      processChunk<kBlock>(input, output, n);
    else
      processChunk<0>(input, output, n);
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
      for (int r = 0; r < s.inputSize; ++r)
        std::copy(u + r * uStride, u + r * uStride + nn, first.now() + r * first.cols);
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
      if (ai == 0)
        std::fill(dst, dst + nn, 0.0f);
      else
        std::copy(headBuf_ + r * kBlock, headBuf_ + r * kBlock + nn, dst);
    }

    for (std::size_t li = 0; li < a.layers.size(); ++li) {
      Layer& l = a.layers[li];
      if (filling_) l.hist.fillBehindNow();
      const float* act = zBuf_;
      if (l.tanhSkipK != nullptr) {
        l.tanhSkipK(l.conv, l.z, l.convIns, l.kernel, l.dilation, l.hist.now(), l.hist.cols, l.convBias, l.mixin, xBuf_,
                    nullptr, 0, zBuf_, kBlock, skip, skipStride);
      } else {
        run_taps(l.convK, l.conv, l.z, l.convIns, l.kernel, l.dilation, l.hist.now(), l.hist.cols, l.convBias, l.mixin,
                 xBuf_, nullptr, 0, zBuf_, kBlock);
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
    run_taps(a.headK, a.head, s.headOut, rows, s.headKernel, s.headDilation, skip, skipStride, a.headBias, nullptr,
             nullptr, nullptr, 0, headBuf_, kBlock);
    a.skip.pos += nn;
    u = outBuf_;
    uStride = kBlock;
  }
  for (int t = 0; t < nn; ++t) y[t] = headScale_ * headBuf_[t];
}

}  // namespace qvnam
