// WaveNet: built on the compile thread, processed on one model thread.
#include "WaveNet.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "Activation.h"
#include "NamMath.h"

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

// The one kernel of the WaveNet: for each output row o and each of the block's frames t,
//   out[o][t] = bias[o] + mix[o]·cond[t] + add[o][t] + Σ_k Σ_i w[o][k][i] · in[i][t - dil·(K-1-k)]
// `in` points at the newest block of row 0 (rows `inStride` apart). This plain form serves blocks shorter than
// kBlock (N = 0) and is the reference the whole-block kernel below must agree with.
template <int N>
inline void taps(const float* __restrict w, int outs, int ins, int kernel, int dil, const float* in, int inStride,
                 const float* bias, const float* mix, const float* cond, const float* add, int addStride,
                 float* out, int outStride, int n) {
  const int nn = N > 0 ? N : n;
  for (int o = 0; o < outs; ++o) {
    float acc[kBlock];
    const float b = bias ? bias[o] : 0.0f;
    for (int t = 0; t < nn; ++t) acc[t] = b;
    if (mix) {
      const float m = mix[o];
      for (int t = 0; t < nn; ++t) acc[t] += m * cond[t];
    }
    if (add) {
      const float* a = add + static_cast<std::ptrdiff_t>(o) * addStride;
      for (int t = 0; t < nn; ++t) acc[t] += a[t];
    }
    const float* wo = w + static_cast<std::ptrdiff_t>(o) * kernel * ins;
    for (int k = 0; k < kernel; ++k) {
      const float* src = in - static_cast<std::ptrdiff_t>(dil) * (kernel - 1 - k);
      const float* wk = wo + k * ins;
      for (int i = 0; i < ins; ++i) {
        const float wv = wk[i];
        const float* s = src + static_cast<std::ptrdiff_t>(i) * inStride;
        for (int t = 0; t < nn; ++t) acc[t] += wv * s[t];
      }
    }
    float* dst = out + static_cast<std::ptrdiff_t>(o) * outStride;
    for (int t = 0; t < nn; ++t) dst[t] = acc[t];
  }
}

constexpr int kLanes = kBlock / 4;
// Output rows computed together: their accumulators (kLanes each), one input block and the weights must stay in
// registers: 16 vector registers on x86-64 fit 2 rows, the 32 of the unit's NEON 4.
#if defined(__aarch64__)
constexpr int kRowsPerPass = 4;
#else
constexpr int kRowsPerPass = 2;
#endif

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
inline V4 splat(float x) { return V4{x, x, x, x}; }

// The same for a whole block, two output rows at a time so that each input load serves two rows: 8 accumulators,
// 4 inputs and 2 weights fit the 16 vector registers of SSE (NEON has 32). INS and K fix the input rows and taps
// at compile time for the common shapes (0: given at run time). With TANH_SKIP the rows are a plain Tanh layer's
// convolution: the block leaves as its activation, already added to the skip rows, in one pass over registers.
template <int INS, int K, bool TANH_SKIP>
void taps_block(const float* __restrict w, int outs, int insRt, int kernelRt, int dil, const float* in, int inStride,
                const float* bias, const float* mix, const float* cond, const float* add, int addStride, float* out,
                int outStride, float* skip, int skipStride) {
  const int ins = INS > 0 ? INS : insRt;
  const int kernel = K > 0 ? K : kernelRt;
  V4 cv[kLanes];
  for (int j = 0; j < kLanes; ++j) cv[j] = mix ? load4(cond + 4 * j) : splat(0.0f);

  auto init = [&](int o, V4* acc) {
    const V4 b = splat(bias ? bias[o] : 0.0f);
    for (int j = 0; j < kLanes; ++j) acc[j] = b;
    if (mix) {
      const V4 m = splat(mix[o]);
      for (int j = 0; j < kLanes; ++j) acc[j] += m * cv[j];
    }
    if (add) {
      const float* a = add + static_cast<std::ptrdiff_t>(o) * addStride;
      for (int j = 0; j < kLanes; ++j) acc[j] += load4(a + 4 * j);
    }
  };
  auto finish = [&](int o, const V4* acc) {
    float* dst = out + static_cast<std::ptrdiff_t>(o) * outStride;
    if constexpr (TANH_SKIP) {
      float* sk = skip + static_cast<std::ptrdiff_t>(o) * skipStride;
      for (int j = 0; j < kLanes; ++j) {
        const V4 a = fast_tanh4(acc[j]);
        store4(dst + 4 * j, a);
        store4(sk + 4 * j, load4(sk + 4 * j) + a);
      }
    } else {
      for (int j = 0; j < kLanes; ++j) store4(dst + 4 * j, acc[j]);
    }
  };

  // R output rows in one pass: each input vector loaded once serves R rows.
  auto pass = [&](int o, auto rowsTag) {
    constexpr int R = decltype(rowsTag)::value;
    V4 acc[R][kLanes];
    for (int r = 0; r < R; ++r) init(o + r, acc[r]);
    const float* w0 = w + static_cast<std::ptrdiff_t>(o) * kernel * ins;
    for (int k = 0; k < kernel; ++k) {
      const float* src = in - static_cast<std::ptrdiff_t>(dil) * (kernel - 1 - k);
      for (int i = 0; i < ins; ++i) {
        const float* s = src + static_cast<std::ptrdiff_t>(i) * inStride;
        V4 x[kLanes];
        for (int j = 0; j < kLanes; ++j) x[j] = load4(s + 4 * j);
        for (int r = 0; r < R; ++r) {
          const V4 v = splat(w0[(r * kernel + k) * ins + i]);
          for (int j = 0; j < kLanes; ++j) acc[r][j] += v * x[j];
        }
      }
    }
    for (int r = 0; r < R; ++r) finish(o + r, acc[r]);
  };
  int o = 0;
  for (; o + kRowsPerPass <= outs; o += kRowsPerPass) pass(o, std::integral_constant<int, kRowsPerPass>{});
  for (; o < outs; ++o) pass(o, std::integral_constant<int, 1>{});
}

// The whole-block kernel for a shape: fixed-size code for the input widths and tap counts of the trainer's
// architectures (16, 12, 8, 6, 4, 2 channels; 3 taps or a 1x1), the general one otherwise.
BlockKernel block_kernel(int ins, int kernel, bool tanhSkip = false) {
  if (tanhSkip) {
    if (ins == 1 && kernel == 3) return &taps_block<1, 3, true>;
    if (ins == 16 && kernel == 3) return &taps_block<16, 3, true>;
    if (ins == 12 && kernel == 3) return &taps_block<12, 3, true>;
    if (ins == 8 && kernel == 3) return &taps_block<8, 3, true>;
    if (ins == 6 && kernel == 3) return &taps_block<6, 3, true>;
    if (ins == 4 && kernel == 3) return &taps_block<4, 3, true>;
    if (ins == 2 && kernel == 3) return &taps_block<2, 3, true>;
    return &taps_block<0, 0, true>;
  }
#define QV_NAM_SHAPE(I)                                        \
  if (ins == I && kernel == 3) return &taps_block<I, 3, false>; \
  if (ins == I && kernel == 1) return &taps_block<I, 1, false>;
  QV_NAM_SHAPE(16)
  QV_NAM_SHAPE(12)
  QV_NAM_SHAPE(8)
  QV_NAM_SHAPE(6)
  QV_NAM_SHAPE(4)
  QV_NAM_SHAPE(2)
  QV_NAM_SHAPE(1)
#undef QV_NAM_SHAPE
  return &taps_block<0, 0, false>;
}

// Applies either kernel: whole blocks through `fast`, shorter ones through the plain form.
template <int N>
inline void run_taps(BlockKernel fast, const float* w, int outs, int ins, int kernel, int dil, const float* in,
                     int inStride, const float* bias, const float* mix, const float* cond, const float* add,
                     int addStride, float* out, int outStride, int n) {
  if constexpr (N == kBlock) {
    fast(w, outs, ins, kernel, dil, in, inStride, bias, mix, cond, add, addStride, out, outStride, nullptr, 0);
  } else {
    taps<N>(w, outs, ins, kernel, dil, in, inStride, bias, mix, cond, add, addStride, out, outStride, n);
  }
}

}  // namespace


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
    for (Layer& l : a.layers) l.hist.makeRoom(nn);
    a.skip.makeRoom(nn);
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
      run_taps<N>(a.rechannelK, a.rechannel, c, s.inputSize, 1, 1, u, uStride, nullptr, nullptr, nullptr, nullptr, 0,
                  r0Buf_, kBlock, nn);
    } else {
      run_taps<N>(a.rechannelK, a.rechannel, c, s.inputSize, 1, 1, u, uStride, nullptr, nullptr, nullptr, nullptr, 0,
                  first.now(), first.cols, nn);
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
      if (N == kBlock && l.tanhSkipK != nullptr) {
        l.tanhSkipK(l.conv, l.z, l.convIns, l.kernel, l.dilation, l.hist.now(), l.hist.cols, l.convBias, l.mixin, xBuf_, nullptr,
                    0, zBuf_, kBlock, skip, skipStride);
      } else {
        run_taps<N>(l.convK, l.conv, l.z, l.convIns, l.kernel, l.dilation, l.hist.now(), l.hist.cols, l.convBias, l.mixin, xBuf_,
                    nullptr, 0, zBuf_, kBlock, nn);
        act = activate(l, b);
        if (l.h1) {
          run_taps<N>(l.h1K, l.h1, rows, b, 1, 1, act, kBlock, l.h1Bias, nullptr, nullptr, skip, skipStride, skip,
                      skipStride, nn);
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
          run_taps<N>(l.resK, l.res, c, b, 1, 1, act, kBlock, l.resBias, nullptr, nullptr, in, inStride, next, nextStride, nn);
        } else {
          for (int r = 0; r < c; ++r) std::copy(in + r * inStride, in + r * inStride + nn, next + r * nextStride);
        }
      }
      l.hist.pos += nn;
    }

    if (filling_) a.skip.fillBehindNow();
    run_taps<N>(a.headK, a.head, s.headOut, rows, s.headKernel, s.headDilation, skip, skipStride, a.headBias, nullptr, nullptr, nullptr, 0,
            headBuf_, kBlock, nn);
    a.skip.pos += nn;
    u = outBuf_;
    uStride = kBlock;
  }
  for (int t = 0; t < nn; ++t) y[t] = headScale_ * headBuf_[t];
}

}  // namespace qvnam
