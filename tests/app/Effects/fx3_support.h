// Helpers of the reverb, rotary and delay-model tests: a decay-time measure that does not depend on the code under
// test, and node setters by path.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace fx3test {

inline void set(Node* folder, const std::string& path, float v) {
  NodeFloat* n = fx2test::child<NodeFloat>(folder, path);
  ASSERT_NE(n, nullptr) << path;
  n->setValue(v);
}

inline void pick(Node* folder, const std::string& path, const char* v) {
  NodeEnum* n = fx2test::child<NodeEnum>(folder, path);
  ASSERT_NE(n, nullptr) << path;
  n->setValue(v);
}

// Energy of the two channels in 20 ms blocks, in dB.
inline std::vector<double> envelope_db(const std::vector<float>& l, const std::vector<float>& r) {
  const size_t block = 960;
  std::vector<double> e;
  for (size_t b = 0; b + block <= l.size(); b += block) {
    double s = 1e-30;
    for (size_t i = b; i < b + block; i++) s += double(l[i]) * l[i] + double(r[i]) * r[i];
    e.push_back(10.0 * std::log10(s / block));
  }
  return e;
}

// Time in seconds for the energy to fall 60 dB, from a least-squares line through the 20 ms envelope from
// `startSeconds` until the envelope has fallen `rangeDb` below its level there.
inline double decay_time(const std::vector<float>& l, const std::vector<float>& r, double startSeconds,
                         double rangeDb) {
  std::vector<double> e = envelope_db(l, r);
  const size_t b0 = static_cast<size_t>(startSeconds / 0.02);
  if (b0 >= e.size()) return 0.0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  for (size_t b = b0; b < e.size() && e[b] > e[b0] - rangeDb; b++) {
    const double t = b * 0.02;
    sx += t;
    sy += e[b];
    sxx += t * t;
    sxy += t * e[b];
    n++;
  }
  if (n < 3) return 0.0;
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return -60.0 / slope;
}

}  // namespace fx3test
