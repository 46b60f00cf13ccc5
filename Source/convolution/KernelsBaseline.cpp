// SSE2 on x86-64, NEON on arm64: no special compiler flags.
#define TINDERHALL_KERNEL_BASELINE 1
#define TINDERHALL_KERNEL_NAMESPACE baseline
#include "KernelsImpl.h"

namespace zqv::conv
{
const Kernels& baselineKernelTable() noexcept
{
    static constexpr Kernels table
    {
#if defined(TINDERHALL_SIMD_NEON)
        "neon",
#else
        "sse2",
#endif
            baseline::width, &baseline::fftStep, &baseline::multiplyAccumulate, &baseline::fir
    };
    return table;
}
} // namespace zqv::conv
