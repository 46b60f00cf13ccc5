// Built with AVX2 and FMA enabled for this file only (see cmake/Convolution.cmake);
// called only after the CPU has been checked.
#if defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)
#define TINDERHALL_KERNEL_AVX2 1
#define TINDERHALL_KERNEL_NAMESPACE avx2
#include "KernelsImpl.h"

namespace zqv::conv
{
const Kernels& avx2KernelTable() noexcept
{
    static constexpr Kernels table { "avx2", avx2::width, &avx2::fftStep, &avx2::multiplyAccumulate, &avx2::fir };
    return table;
}
} // namespace zqv::conv
#endif
