// Every kernel set this processor supports against a plain double-precision convolution and LSTM frame written
// here, on random weights and signals, for the shapes the models use and a few they do not.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "KernelSets.h"
#include "NamKernels.h"
#include "NamMath.h"

namespace {

constexpr int kBlock = 16;

// Kernel sets in a fixed order, without those the processor cannot run. The tests end by selecting
// the last entry, so the list must not be empty.
std::vector<qvnam::Kernels> supported() {
  std::vector<qvnam::Kernels> sets;
  for (qvnam::Kernels k : {qvnam::Kernels::Portable, qvnam::Kernels::Avx2Fma}) {
    if (qvnam::kernels_supported(k)) sets.push_back(k);
  }
  return sets;
}

std::vector<float> random_floats(std::mt19937& rng, std::size_t n, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The rational tanh approximation in double precision. It is odd, since the numerator carries the
// sign of x and the denominator depends only on its size. At x = 1 it gives about 0.7618 where
// tanh is 0.7616, so std::tanh could not take its place within the tolerances here.
double tanh_rational(double x) {
  const double ax = std::fabs(x), x2 = x * x;
  return (x * (2.45550750702956 + 2.45550750702956 * ax + (0.893229853513558 + 0.821226666969744 * ax) * x2)) /
         (2.44506634652299 + (2.44506634652299 + x2) * std::fabs(x + 0.814642734961073 * x * ax));
}

// `mix` and `add` choose the optional input terms; `tanhSkip` applies the activation and also adds
// the result to the skip rows.
struct Shape {
  int outs, ins, kernel, dil;
  bool tanhSkip, mix, add;
};

class NamKernels : public ::testing::TestWithParam<Shape> {};

TEST_P(NamKernels, EverySetComputesTheDilatedConvolution) {
  const Shape s = GetParam();
  // The seed depends on the shape alone, so a failing shape gets the same numbers in every run.
  std::mt19937 rng(static_cast<unsigned>(s.outs * 1000 + s.ins * 10 + s.kernel));
  // Frames of history before the block: dilation 8 and kernel 3 give lag 16 and stride 16 + 16 + 5
  // = 37. The oldest tap of frame 0 then reads index 0, the first of its row.
  const int lag = s.dil * (s.kernel - 1);
  const int stride = lag + kBlock + 5;  // rows of history, the newest block at `lag`
  const std::vector<float> w = random_floats(rng, static_cast<std::size_t>(s.outs * s.kernel * s.ins), 0.5f);
  const std::vector<float> in = random_floats(rng, static_cast<std::size_t>(s.ins * stride), 1.0f);
  const std::vector<float> bias = random_floats(rng, static_cast<std::size_t>(s.outs), 0.3f);
  const std::vector<float> mix = random_floats(rng, static_cast<std::size_t>(s.outs), 0.3f);
  const std::vector<float> cond = random_floats(rng, kBlock, 1.0f);
  const std::vector<float> add = random_floats(rng, static_cast<std::size_t>(s.outs * kBlock), 0.3f);
  // Rows of 20 frames for blocks of 16: the 4 frames left over show whether a kernel writes past
  // its block.
  const std::vector<float> skip0 = random_floats(rng, static_cast<std::size_t>(s.outs * 20), 0.3f);

  // The plain form: conv[o][t] = bias + mix·cond + add + Σ_k Σ_i w[o][k][i]·in[i][t - dil·(K-1-k)].
  std::vector<double> want(static_cast<std::size_t>(s.outs * kBlock));
  for (int o = 0; o < s.outs; o++) {
    for (int t = 0; t < kBlock; t++) {
      double acc =
          bias[o] + (s.mix ? static_cast<double>(mix[o]) * cond[t] : 0.0) + (s.add ? add[o * kBlock + t] : 0.0);
      for (int k = 0; k < s.kernel; k++) {
        for (int i = 0; i < s.ins; i++) {
          // The weights are ordered by output, tap and input, with the newest frame at the last
          // tap.
          acc += static_cast<double>(w[(o * s.kernel + k) * s.ins + i]) *
                 in[i * stride + lag + t - s.dil * (s.kernel - 1 - k)];
        }
      }
      want[o * kBlock + t] = s.tanhSkip ? tanh_rational(acc) : acc;
    }
  }

  for (qvnam::Kernels k : supported()) {
    SCOPED_TRACE(qvnam::kernels_name(k));
    // The selection outlasts this call, so it must come before block_kernel() and is set again
    // after the loop.
    qvnam::use_kernels(k);
    const qvnam::BlockKernel kernel = qvnam::block_kernel(s.ins, s.kernel, s.tanhSkip);
    std::vector<float> out(static_cast<std::size_t>(s.outs * kBlock), 0.0f);
    // A new copy for each set, because the kernel adds to these rows.
    std::vector<float> skip = skip0;
    // The input pointer starts at the newest block, and the kernel reaches its history at negative
    // offsets down to -lag. A null `mix` or `add` leaves that term out. The 20 at the end is the
    // row length of `skip`, as kBlock is that of `out`.
    kernel(w.data(), s.outs, s.ins, s.kernel, s.dil, in.data() + lag, stride, bias.data(), s.mix ? mix.data() : nullptr,
           cond.data(), s.add ? add.data() : nullptr, kBlock, out.data(), kBlock, skip.data(), 20);
    double worst = 0.0;
    for (int o = 0; o < s.outs; o++) {
      for (int t = 0; t < kBlock; t++) {
        // Absolute error near zero, relative error for large values: at want = 3 the difference is
        // divided by 4.
        const double scale = 1.0 + std::fabs(want[o * kBlock + t]);
        worst = std::max(worst, std::fabs(out[o * kBlock + t] - want[o * kBlock + t]) / scale);
        if (s.tanhSkip) {
          // The activation is also added to the skip rows, whose frames past the block stay as they were.
          EXPECT_NEAR(skip[o * 20 + t], skip0[o * 20 + t] + out[o * kBlock + t], 1e-6);
        }
      }
      if (s.tanhSkip) {
        for (int t = kBlock; t < 20; t++) EXPECT_EQ(skip[o * 20 + t], skip0[o * 20 + t]);
      }
    }
    EXPECT_LT(worst, 2e-6);
  }
  qvnam::use_kernels(supported().back());
}

// Besides square shapes the list has sizes that are not multiples of four, such as 5 by 7, single
// inputs and outputs, kernel 1, where lag is 0, and dilation 512, where lag is 1024.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NamKernels,
    ::testing::Values(Shape{16, 16, 3, 8, true, true, false}, Shape{16, 1, 3, 1, true, true, false},
                      Shape{8, 8, 3, 64, false, true, false}, Shape{16, 16, 1, 1, false, false, true},
                      Shape{32, 16, 3, 2, false, true, false}, Shape{1, 16, 1, 1, false, false, false},
                      Shape{12, 12, 3, 4, true, true, false}, Shape{6, 6, 3, 512, false, false, true},
                      Shape{5, 7, 2, 3, false, true, true}, Shape{3, 5, 4, 2, true, false, false},
                      Shape{7, 2, 3, 16, false, true, false}, Shape{4, 4, 1, 1, false, false, true}));

// One LSTM layer of H units: gate sums q = b + W·[x; h], then c = σ(f)·c + σ(i)·tanh(g), h = σ(o)·tanh(c).
TEST(NamKernelsLstm, EverySetComputesTheLstmFrames) {
  // 5 is the one size here that is not a multiple of four.
  for (int hidden : {8, 12, 16, 24, 5}) {
    SCOPED_TRACE(hidden);
    std::mt19937 rng(static_cast<unsigned>(hidden));
    const int g4 = 4 * hidden, cols = 1 + hidden;
    const std::vector<float> wRows = random_floats(rng, static_cast<std::size_t>(g4 * cols), 0.4f);  // [row][col]
    const std::vector<float> b = random_floats(rng, static_cast<std::size_t>(g4), 0.2f);
    const std::vector<float> head = random_floats(rng, static_cast<std::size_t>(hidden), 0.5f);
    const std::vector<float> x = random_floats(rng, 64, 1.0f);
    // The kernels take the matrix by columns, the plain form reads it by rows. With 8 units there
    // are 32 rows and 9 columns, so row 3, column 2 moves from index 29 to 67.
    std::vector<float> wCols(static_cast<std::size_t>(g4 * cols));
    for (int r = 0; r < g4; r++) {
      for (int j = 0; j < cols; j++) wCols[j * g4 + r] = wRows[r * cols + j];
    }

    std::vector<double> hRef(static_cast<std::size_t>(hidden), 0.0), cRef(static_cast<std::size_t>(hidden), 0.0);
    std::vector<double> yRef;
    // Uses sigmoid(v) = (tanh(v / 2) + 1) / 2 with the rational tanh, so the gates share its
    // approximation.
    auto sig = [](double v) { return 0.5 * (tanh_rational(0.5 * v) + 1.0); };
    for (float xi : x) {
      std::vector<double> q(static_cast<std::size_t>(g4));
      // Every sum uses hRef of the previous frame, so q must be complete before the loop below
      // overwrites it.
      for (int r = 0; r < g4; r++) {
        double acc = b[r] + static_cast<double>(wRows[r * cols]) * xi;
        for (int j = 0; j < hidden; j++) acc += static_cast<double>(wRows[r * cols + 1 + j]) * hRef[j];
        q[r] = acc;
      }
      // The head bias; must equal net.headBias below.
      double y = 0.25;
      for (int j = 0; j < hidden; j++) {
        cRef[j] = sig(q[hidden + j]) * cRef[j] + sig(q[j]) * tanh_rational(q[2 * hidden + j]);
        hRef[j] = sig(q[3 * hidden + j]) * tanh_rational(cRef[j]);
        y += head[j] * hRef[j];
      }
      yRef.push_back(y);
    }

    for (qvnam::Kernels k : supported()) {
      SCOPED_TRACE(qvnam::kernels_name(k));
      qvnam::use_kernels(k);
      // State starts at zero for each set, as hRef and cRef did; values left by an earlier set
      // would shift the whole output.
      std::vector<float> h(static_cast<std::size_t>(hidden), 0.0f), c(static_cast<std::size_t>(hidden), 0.0f);
      std::vector<float> q(static_cast<std::size_t>(g4)), v(static_cast<std::size_t>(cols));
      // The layer and the net hold plain pointers into these vectors, which must stay alive and
      // keep their size until the run is over.
      const qvnam::LstmLayer layer{1, wCols.data(), b.data(), h.data(), c.data()};
      qvnam::LstmNet net;
      net.layers = &layer;
      net.layerCount = 1;
      net.hidden = hidden;
      net.headW = head.data();
      net.headBias = 0.25f;
      net.q = q.data();
      net.v = v.data();
      std::vector<float> y(x.size());
      // Fetched after use_kernels() so that the selected set runs; the whole signal goes through
      // in one call.
      qvnam::lstm_run()(net, x.data(), y.data(), x.size());
      // The bound is wider than for the convolution, since rounding errors feed back through h and
      // c from frame to frame.
      for (std::size_t i = 0; i < x.size(); i++) EXPECT_NEAR(y[i], yRef[i], 2e-5) << "frame " << i;
    }
    qvnam::use_kernels(supported().back());
  }
}

}  // namespace
