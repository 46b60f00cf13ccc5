#include "Kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_AMD64))
#include <immintrin.h>
#include <intrin.h>
#endif

// Only x86-64 has a second kernel (the build defines TINDERHALL_HAS_AVX2_KERNELS there).
#if defined(TINDERHALL_HAS_AVX2_KERNELS) && (defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64))
#define TINDERHALL_AVX2_DISPATCH 1
#else
#define TINDERHALL_AVX2_DISPATCH 0
#endif

namespace zqv::conv
{
const Kernels& baselineKernelTable() noexcept;
#if TINDERHALL_AVX2_DISPATCH
const Kernels& avx2KernelTable() noexcept;
#endif

namespace
{
#if TINDERHALL_AVX2_DISPATCH
bool cpuRunsAvx2() noexcept
{
#if defined(_MSC_VER)
    // AVX2 (leaf 7, EBX bit 5), FMA (leaf 1, ECX bit 12), and the OS saving the
    // YMM registers (OSXSAVE, then XCR0 bits 1 and 2).
    int info[4] {};
    __cpuid(info, 0);
    if (info[0] < 7)
        return false;
    __cpuid(info, 1);
    const bool fma = (info[2] & (1 << 12)) != 0;
    const bool osxsave = (info[2] & (1 << 27)) != 0;
    if (! fma || ! osxsave || (_xgetbv(0) & 0x6) != 0x6)
        return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 5)) != 0;
#else
    // GCC and Clang check the OS support for the wider registers too.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
}
#endif

const Kernels& automaticKernels() noexcept
{
    static const Kernels& chosen = []() -> const Kernels&
    {
        if (const char* forced = std::getenv("TINDERHALL_SIMD"); forced != nullptr && std::strcmp(forced, "baseline") == 0)
            return baselineKernelTable();
        if (const auto* fast = avx2Kernels())
            return *fast;
        return baselineKernelTable();
    }();
    return chosen;
}

std::atomic<const Kernels*> override { nullptr };
} // namespace

const Kernels& baselineKernels() noexcept
{
    return baselineKernelTable();
}

const Kernels* avx2Kernels() noexcept
{
#if TINDERHALL_AVX2_DISPATCH
    static const bool supported = cpuRunsAvx2();
    return supported ? &avx2KernelTable() : nullptr;
#else
    return nullptr;
#endif
}

const Kernels& selectedKernels() noexcept
{
    if (const auto* chosen = override.load(std::memory_order_acquire))
        return *chosen;
    return automaticKernels();
}

void useKernels(const Kernels* kernels) noexcept
{
    override.store(kernels, std::memory_order_release);
}
} // namespace zqv::conv
