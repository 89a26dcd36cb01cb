/*
 * Runs 2000 rounds of trigonometry, fused multiply-add and square root on one float, and returns
 * the final value.
 */
#include "platform/stress_arithmetic.h"

#include <cmath>

namespace orvane::platform {

float softwareStressKernel(float x) {
  for (int i = 0; i < 2000; i++) {
    x = std::sin(x) * std::cos(x) + std::tan(x * 0.01f);
    x = std::fma(x, x, float(i) * 0.001f);
    x = std::sqrt(std::fabs(x) + 1.0f);
  }
  return x;
}

}  // namespace orvane::platform
