// Model thread: activations of a whole block, written as plain loops over contiguous floats so they vectorise.
#include "Activation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "NamMath.h"

namespace qvnam {

void apply_activation(const Activation& a, float* data, int rows, int stride) {
  const int n = rows * stride;
  switch (a.kind) {
    case ActKind::Tanh:
    case ActKind::FastTanh:
      // Rows are whole blocks (a multiple of four floats); the same vector form as the fused convolution, so that
      // a block computed either way gives the same bits.
      for (int i = 0; i + 4 <= n; i += 4) {
        V4 v;
        std::memcpy(&v, data + i, sizeof v);
        v = fast_tanh4(v);
        std::memcpy(data + i, &v, sizeof v);
      }
      break;
    case ActKind::Hardtanh:
      for (int i = 0; i < n; ++i) data[i] = std::min(1.0f, std::max(-1.0f, data[i]));
      break;
    case ActKind::ReLU:
      for (int i = 0; i < n; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
      break;
    case ActKind::LeakyReLU:
      for (int i = 0; i < n; ++i) data[i] = data[i] > 0.0f ? data[i] : a.slope * data[i];
      break;
    case ActKind::PReLU:
      for (int r = 0; r < rows; ++r) {
        const float s = a.slopes.empty() ? a.slope : a.slopes[static_cast<std::size_t>(r)];
        float* row = data + r * stride;
        for (int i = 0; i < stride; ++i) row[i] = row[i] > 0.0f ? row[i] : s * row[i];
      }
      break;
    case ActKind::Sigmoid:
      for (int i = 0; i < n; ++i) data[i] = sigmoid(data[i]);
      break;
    case ActKind::SiLU:
      for (int i = 0; i < n; ++i) data[i] = data[i] * sigmoid(data[i]);
      break;
    case ActKind::Hardswish:
      for (int i = 0; i < n; ++i) data[i] = data[i] * std::min(6.0f, std::max(0.0f, data[i] + 3.0f)) * (1.0f / 6.0f);
      break;
    case ActKind::LeakyHardtanh:
      for (int i = 0; i < n; ++i) {
        const float x = data[i];
        data[i] = x < a.minVal   ? a.minVal + a.minSlope * (x - a.minVal)
                  : x > a.maxVal ? a.maxVal + a.maxSlope * (x - a.maxVal)
                                 : x;
      }
      break;
    case ActKind::Softsign:
      for (int i = 0; i < n; ++i) data[i] = data[i] / (1.0f + std::fabs(data[i]));
      break;
  }
}

}  // namespace qvnam
