#pragma once

namespace orvane::platform {

// The arithmetic of the calibration's "stress" kernel on one value, done on the CPU: what
// the software GPU runs, and what a real GPU's result is checked against.
float softwareStressKernel(float x);

}  // namespace orvane::platform
