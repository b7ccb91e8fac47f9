// Cost of the DSP library per 16-frame cycle, the 2048-tap cabinet FIR, and the FFT sizes of the tuner's
// analysis next to FFTW.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/NumericLib.h"
#include "audio/PartitionedFIR.h"
#include "audio/QuadBiquad.h"
#include "audio/QuadComp.h"
#include "audio/QuadFIR.h"
#include "audio/SchroederAllPass.h"
#include "audio/SimpleDelay.h"
#include "audio/VectorUnits.h"
#include "bench/BenchCycle.h"
#include "dsplib_fft.h"

#ifdef QV_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

// Each row takes 64 bytes, so with the struct aligned to 16 both channels start on a 16-byte
// boundary.
struct alignas(16) Cycle {
  float ch[2][16];
};

// The fixed seed gives the same two channels in each benchmark and each run, so that timings can
// be compared. The channels differ because they are drawn one after the other from one generator.
Cycle noise_cycle() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  Cycle c;
  for (auto& row : c.ch)
    for (float& v : row) v = dist(rng);
  return c;
}

// ---- Frame kernels: one call on one 16-sample channel ----

void BM_Kernel_vecMul(benchmark::State& state) {
  Cycle c = noise_cycle(), o;
  for (auto _ : state) {
    MK_vecMul_SFRAME(c.ch[0], c.ch[1], o.ch[0]);
    // Makes the compiler treat the output as used; otherwise it could drop a kernel call whose
    // result nobody reads.
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_Kernel_vecMul);

void BM_Kernel_w_vec(benchmark::State& state) {
  Cycle c = noise_cycle(), o;
  for (auto _ : state) {
    MK_w_vec_SFRAME(c.ch[0], c.ch[1], 0.7f, o.ch[0]);
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_Kernel_w_vec);

void BM_Kernel_sum_square(benchmark::State& state) {
  Cycle c = noise_cycle();
  for (auto _ : state) {
    // The kernel returns a scalar, so the return value itself is kept alive instead of an output
    // cycle.
    benchmark::DoNotOptimize(MK_vec_sum_square_SFRAME(c.ch[0]));
    benchmark::ClobberMemory();
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_Kernel_sum_square);

void BM_Kernel_L1(benchmark::State& state) {
  Cycle c = noise_cycle();
  for (auto _ : state) {
    benchmark::DoNotOptimize(MK_L1_SFRAME(c.ch[0]));
    benchmark::ClobberMemory();
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_Kernel_L1);

void BM_Kernel_biquad(benchmark::State& state) {
  Cycle c = noise_cycle(), o;
  // A stable filter: with a[0] = 1 the poles have radius sqrt(0.2), about 0.45, so the output
  // stays bounded however many iterations the library runs. The state is declared outside the
  // loop, so that calls can follow on from each other like successive cycles.
  float b[3] = {0.2f, 0.3f, 0.2f}, a[3] = {1.0f, -0.5f, 0.2f}, s[2] = {0, 0};
  for (auto _ : state) {
    MK_biquad_SFRAME(c.ch[0], b, a, s, o.ch[0]);
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_Kernel_biquad);

void BM_Kernel_iir4(benchmark::State& state) {
  Cycle c = noise_cycle(), o;
  // The two empty braces zero the remaining members, so the filter starts from silence.
  IIR4ObjExec f{{0.1f, 0.2f, 0.3f, 0.2f, 0.1f}, {1.0f, -0.9f, 0.4f, -0.1f, 0.02f}, {}, {}};
  for (auto _ : state) {
    IIR4Obj_exec(&f, c.ch[0], o.ch[0]);
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_Kernel_iir4);

void BM_Kernel_fircirc1024(benchmark::State& state) {
  Cycle c = noise_cycle(), o;
  auto* f = new FIRExecObj{};
  f->taps = 1024;
  f->csize = 11;
  // The response falls from 1 to 1/1024 and has no zero taps.
  for (int i = 0; i < 1024; i++) f->h[i] = 1.0f / (1 + i);
  for (auto _ : state) {
    FIRExecObj_exec(f, c.ch[0], o.ch[0]);
    benchmark::DoNotOptimize(o);
  }
  delete f;
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_Kernel_fircirc1024);

// ---- DSP classes: both channels of one cycle ----

// One peaking section per channel, in each variant this processor runs (0 plain, 1 SSE2 or NEON, 2 AVX2+FMA); the
// label names it.
void BM_QuadBiquad_stereo(benchmark::State& state) {
  qv::Isa isa;
  // Returns before the timing loop when the processor does not run the requested variant.
  if (!qvbench::variant_isa(state, state.range(0), &isa)) return;
  Cycle c = noise_cycle();
  QuadBiquad l, r;
  l.setIsa(isa);
  r.setIsa(isa);
  l.set_peaking(1000, 1.0f, 6.0f);
  r.set_peaking(1000, 1.0f, 6.0f);
  for (auto _ : state) {
    l.exec(c.ch[0], c.ch[0], 16);
    r.exec(c.ch[1], c.ch[1], 16);
    benchmark::DoNotOptimize(c);
  }
  // The label comes from the object, not from the requested variant, so it shows what the filter
  // reports it uses.
  state.SetLabel(qv::isa_name(l.isa()));
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_QuadBiquad_stereo)->DenseRange(0, 2);

// The equaliser's eight bands in series on both channels, as BandEqN runs them, in each variant.
void BM_QuadBiquad_eq8_stereo(benchmark::State& state) {
  qv::Isa isa;
  if (!qvbench::variant_isa(state, state.range(0), &isa)) return;
  Cycle c = noise_cycle();
  QuadBiquad bands[2][8];
  for (auto& row : bands) {
    // Restarts for each channel, so both get the same bands: 100, 200, 400 and so on, doubling up
    // to 12800 for the eighth.
    float f = 100.0f;
    for (QuadBiquad& b : row) {
      b.setIsa(isa);
      b.set_peaking(f, 1.41f, 3.0f);
      f *= 2.0f;
    }
  }
  for (auto _ : state) {
    for (int ch = 0; ch < 2; ch++)
      for (QuadBiquad& b : bands[ch]) b.exec(c.ch[ch], c.ch[ch], 16);
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel(qv::isa_name(bands[0][0].isa()));
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_QuadBiquad_eq8_stereo)->DenseRange(0, 2);

void BM_QuadComp_stereo(benchmark::State& state) {
  Cycle c = noise_cycle(), o;
  QuadComp comp;
  comp.load(-30, 4, 5, 100, 6, 6);
  for (auto _ : state) {
    // One object handles both channels in a single call, unlike the filters here that need one
    // object per channel. The output goes to a separate cycle, so the input can stay the same from
    // one iteration to the next.
    comp.execStereo(c.ch[0], c.ch[1], o.ch[0], o.ch[1], 16, 1.0f);
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_QuadComp_stereo);

void BM_QuadFIR_stereo(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  Cycle c = noise_cycle(), o;
  QuadFIR l(taps), r(taps);
  std::vector<float> h(static_cast<size_t>(taps));
  // A decaying envelope times the repeating pattern -1, 0, 1: h[0] = -1, h[1] = 0, h[2] is about
  // 0.994. Even at 2048 taps the envelope is still about 0.002, far above the denormal range that
  // could distort timings.
  for (int i = 0; i < taps; i++) h[static_cast<size_t>(i)] = std::exp(-0.003f * i) * ((i % 3) - 1.0f);
  l.load(h.data());
  r.load(h.data());
  for (auto _ : state) {
    l.exec(c.ch[0], o.ch[0], 16);
    r.exec(c.ch[1], o.ch[1], 16);
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_QuadFIR_stereo)->Arg(256)->Arg(2048);

// The cabinet's convolution by partitions of one cycle, in each variant this processor runs (0 plain, 1 SSE2 or
// NEON, 2 AVX2+FMA); the label names it.
void BM_PartitionedFIR_stereo(benchmark::State& state) {
  // The first argument is the number of taps, the second the instruction set variant.
  const int taps = static_cast<int>(state.range(0));
  qv::Isa isa;
  if (!qvbench::variant_isa(state, state.range(1), &isa)) return;
  Cycle c = noise_cycle(), o;
  PartitionedFIR l(taps), r(taps);
  l.setIsa(isa);
  r.setIsa(isa);
  std::vector<float> h(static_cast<size_t>(taps));
  // The same response as in BM_QuadFIR_stereo, so at 2048 taps the two results compare the two
  // methods directly.
  for (int i = 0; i < taps; i++) h[static_cast<size_t>(i)] = std::exp(-0.003f * i) * ((i % 3) - 1.0f);
  l.load(h.data());
  r.load(h.data());
  for (auto _ : state) {
    // No frame count is passed: a call handles exactly one cycle. With 16-frame partitions, 2048
    // taps make 128 of them.
    l.exec(c.ch[0], o.ch[0]);
    r.exec(c.ch[1], o.ch[1]);
    benchmark::DoNotOptimize(o);
  }
  state.SetLabel(qv::isa_name(l.isa()));
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_PartitionedFIR_stereo)->ArgsProduct({{2048}, {0, 1, 2}});

void BM_SchroederAllPass_stereo(benchmark::State& state) {
  Cycle c = noise_cycle(), o;
  SchroederAllPass l(1024), r(1024);
  l.compile(0.6f, 347);
  r.compile(0.6f, 391);
  // Both objects live across iterations, so the loop measures a running filter and not its
  // construction or setup.
  for (auto _ : state) {
    l.exec(c.ch[0], o.ch[0], 16);
    r.exec(c.ch[1], o.ch[1], 16);
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_SchroederAllPass_stereo);

void BM_SimpleDelay_stereo(benchmark::State& state) {
  const bool modulated = state.range(0) != 0;
  Cycle c = noise_cycle(), o;
  SimpleDelay l(48000), r(48000);
  l.setDelay(12000);
  r.setDelay(13000);
  // Argument 0 leaves setModulation uncalled and 1 calls it for both channels, so the difference
  // between the two results is the price of modulation.
  if (modulated) {
    l.setModulation(1.0f / 48000, 20);
    r.setModulation(1.0f / 48000, 20);
  }
  for (auto _ : state) {
    l.exec(c.ch[0], o.ch[0], 16);
    r.exec(c.ch[1], o.ch[1], 16);
    benchmark::DoNotOptimize(o);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_SimpleDelay_stereo)->Arg(0)->Arg(1);

// ---- FFT: the tuner's sizes, ours against FFTW (complex, forward, single precision) ----

// Our transform with the kernel the entry points pick (named in the label), and with each kernel.
void fft_ours(benchmark::State& state, int kernel) {
  const int n = static_cast<int>(state.range(0));
  // Each buffer holds n complex values as 2n floats: 2048 floats for n = 1024.
  std::vector<float> w(2 * static_cast<size_t>(n)), in(2 * static_cast<size_t>(n)), work(in.size()), out(in.size());
  // The table depends on n alone, so it is built once, outside the timed loop.
  twiddle_gen(w.data(), n);
  std::mt19937 rng(2);
  for (float& v : in) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  const auto k = static_cast<DsplibFftKernel>(kernel);
  // The sign is tested first, because -1 stands for the entry points' own choice and names no
  // kernel to look up.
  if (kernel >= 0 && !dsplib_fft_kernel_available(k)) {
    state.SkipWithError("kernel not run by this processor");
    return;
  }
  for (auto _ : state) {
    std::memcpy(work.data(), in.data(), sizeof(float) * in.size());  // the routine consumes its input
    // A negative kernel goes through the public entry point, so its choice of kernel is part of
    // the measured cost; otherwise the named kernel is run directly.
    if (kernel < 0) {
      DSPF_sp_fftSPxSP_natural(n, work.data(), w.data(), out.data(), brev, getFtButterflySize(n), 0, n);
    } else {
      dsplib_fft_run(k, false, n, work.data(), w.data(), out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  // For -1 the label is worked out here, not asked of the entry point: AVX2 with FMA if available,
  // else portable. Keep this in step with the rule the entry points use, or the label will name
  // the wrong kernel.
  const bool avx2 = dsplib_fft_kernel_available(kDsplibFftAvx2Fma);
  state.SetLabel(dsplib_fft_kernel_name(kernel >= 0 ? k : avx2 ? kDsplibFftAvx2Fma : kDsplibFftPortable));
}

void BM_Fft_ours(benchmark::State& state) {
  fft_ours(state, -1);
}
BENCHMARK(BM_Fft_ours)->RangeMultiplier(2)->Range(1024, 8192);

void BM_Fft_kernel(benchmark::State& state) {
  fft_ours(state, static_cast<int>(state.range(1)));
}
// Four sizes times two kernels give eight runs; range(0) is the size and range(1) the kernel.
BENCHMARK(BM_Fft_kernel)->ArgsProduct({{1024, 2048, 4096, 8192}, {kDsplibFftPortable, kDsplibFftAvx2Fma}});

#ifdef QV_BENCH_FFTW
// FFTW's measured plan for the same transform. Its loop copies the input like ours (which consumes its input),
// so that both measure the same work.
void BM_Fft_fftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto* in = fftwf_alloc_complex(static_cast<size_t>(n));
  auto* out = fftwf_alloc_complex(static_cast<size_t>(n));
  // Planning with FFTW_MEASURE overwrites both arrays, so the input is kept in source and copied
  // in afterwards. The plan is tied to these two arrays, which must outlive it.
  fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
  std::vector<float> source(2 * static_cast<size_t>(n));
  // The same seed and distribution as in fft_ours, so both libraries transform the same numbers.
  std::mt19937 rng(2);
  for (float& v : source) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  for (auto _ : state) {
    std::memcpy(in, source.data(), sizeof(float) * source.size());
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_Fft_fftw)->RangeMultiplier(2)->Range(1024, 8192);
#endif

// The tuner's compile-pass analysis: two real forward transforms, a product and an inverse at 4096 points.
void BM_TunerCorrelation4096(benchmark::State& state) {
  const int n = 4096;
  // The real inputs need n floats, the spectra and the inverse's output 2n for n complex values.
  std::vector<float> a(n), b(n), A(2 * n), B(2 * n), y(2 * n);
  std::mt19937 rng(3);
  for (int i = 0; i < n; i++) a[i] = std::uniform_real_distribution<float>(-1, 1)(rng), b[i] = a[(i + 37) % n];
  // The transforms below take no table as an argument, so the twiddles for this n are prepared
  // before them, outside the timing.
  calculateTwiddles(n);
  for (auto _ : state) {
    getFft(a.data(), A.data(), n);
    getFft(b.data(), B.data(), n);
    // The product ends up in B, which the inverse reads next; the following iteration computes B
    // afresh from b.
    complexMultiply(n, A.data(), B.data());
    getIfft(B.data(), y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_TunerCorrelation4096);

}  // namespace

BENCHMARK_MAIN();
