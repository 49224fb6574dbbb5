// Allocation failures on demand for the out-of-memory paths.
#pragma once

namespace nmeatest {

/// From now on `allowed` more malloc calls succeed, then every one fails.
void FailMallocAfter(int allowed);
void StopFailingMalloc();

}  // namespace nmeatest
