// Activations over blocks of rows (each row kBlock floats). Model thread; no allocation.
#pragma once

#include "NamFile.h"

namespace qvnam {

// Applies `a` in place to `rows` rows of `stride` floats (all `stride` columns: the block is computed whole;
// `stride` is a multiple of four).
// Tanh is the fast approximation: the platform's runtime runs every model with it.
void apply_activation(const Activation& a, float* data, int rows, int stride);

}  // namespace qvnam
