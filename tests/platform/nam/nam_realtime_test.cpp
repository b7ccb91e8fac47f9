// Processing on the model threads: no allocation, and two models running at once on two threads.
#include <gtest/gtest.h>

#include <thread>

#include "NamMath.h"
#include "audio/RealTime.h"
#include "tests/platform/nam/NamTestSupport.h"

namespace {

TEST(NamRealtime, ProcessingAllocatesNothing) {
  const std::vector<float> input = qvtest::read_f32(namtest::reference("input.f32"));
  for (const char* name : {"wavenet-standard", "wavenet-lite", "lstm-2x8"}) {
    auto model = namtest::load_reference(name);
    std::vector<float> out(input.size());
    long allocations = 0;
    {
      qvtest::AllocationCounter counter;
      // Whole cycles, odd blocks, in place: every path of Process, long enough for every history to wrap.
      std::size_t at = 0;
      for (std::size_t block : {16u, 1u, 7u, 16u, 5u}) {
        for (int i = 0; i < 200 && at + block <= input.size(); ++i, at += block) {
          model->Process(const_cast<float*>(input.data()) + at, out.data() + at, block);
        }
      }
      std::copy(input.begin(), input.begin() + 16, out.begin());
      model->Process(out.data(), out.data(), 16);
      allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0) << name;
  }
}

// Two models on two threads, as the amp player's two chains run: each has its own state, so their outputs are
// exactly those of each model alone.
TEST(NamConcurrent, TwoModelsOnTwoThreadsMatchTheirReferences) {
  const std::vector<float> all = qvtest::read_f32(namtest::reference("input.f32"));
  const std::vector<float> input(all.begin(), all.begin() + 4800);  // short: this also runs under the race checker
  struct Chain {
    const char* model;
    const char* reference;
    std::unique_ptr<NeuralAudio::NeuralModel> runtime;
    std::vector<float> out;
  } chains[] = {{"wavenet-standard", "wavenet-standard"},
                {"wavenet-standard-v070", "wavenet-standard"},
                {"lstm-1x16", "lstm-1x16"}};
  for (Chain& c : chains) {
    c.runtime = namtest::load_reference(c.model);
    c.out.assign(input.size(), 0.0f);
  }
  std::vector<std::thread> threads;
  for (Chain& c : chains) {
    threads.emplace_back([&c, &input] {
      set_flush_denormals_to_zero();
      std::vector<float> in = input;
      for (std::size_t at = 0; at < in.size(); at += 16) c.runtime->Process(in.data() + at, c.out.data() + at, 16);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Chain& c : chains) {
    const std::vector<float> expected =
        qvtest::read_f32(namtest::reference(std::string(c.reference) + ".out-fasttanh.f32"));
    EXPECT_LT(namtest::max_abs_diff(c.out, expected, 0, input.size()), 2e-5) << c.model;
  }
}

}  // namespace
