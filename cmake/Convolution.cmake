# The convolution core: plain C++17, no framework. Included by the plug-in build
# and, on its own, by tests/convolution/CMakeLists.txt (e.g. for the arm64 cross-build).
include_guard(GLOBAL)

set(TINDERHALL_CONVOLUTION_DIR "${CMAKE_CURRENT_LIST_DIR}/../Source/convolution")

add_library(TinderhallConvolution STATIC
    "${TINDERHALL_CONVOLUTION_DIR}/Convolver.cpp"
    "${TINDERHALL_CONVOLUTION_DIR}/Dispatch.cpp"
    "${TINDERHALL_CONVOLUTION_DIR}/KernelsBaseline.cpp"
    "${TINDERHALL_CONVOLUTION_DIR}/PartitionPlan.cpp"
    "${TINDERHALL_CONVOLUTION_DIR}/RealFft.cpp"
    "${TINDERHALL_CONVOLUTION_DIR}/UniformTier.cpp")
target_include_directories(TinderhallConvolution PUBLIC "${TINDERHALL_CONVOLUTION_DIR}")
target_compile_features(TinderhallConvolution PUBLIC cxx_std_17)
set_target_properties(TinderhallConvolution PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The kernels do exactly the arithmetic they spell out: no contraction into fused
# multiply-adds behind their back, so each kernel gives the same bits however its
# work is cut up. The rest of the core neither: GCC for ARM would otherwise fuse the
# transforms' arithmetic differently where they are inlined into a seed and into a
# block, and a seeded convolver would no longer continue bit for bit.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(_tinderhall_kernel_flags -ffp-contract=off)
    target_compile_options(TinderhallConvolution PRIVATE -ffp-contract=off)
endif()
set_property(SOURCE "${TINDERHALL_CONVOLUTION_DIR}/KernelsBaseline.cpp" TARGET_DIRECTORY TinderhallConvolution
             APPEND PROPERTY COMPILE_OPTIONS ${_tinderhall_kernel_flags})

# x86-64: an AVX2 + FMA kernel beside the SSE2 baseline, chosen at run time.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$")
    set(_tinderhall_avx2_source "${TINDERHALL_CONVOLUTION_DIR}/KernelsAvx2.cpp")
    target_sources(TinderhallConvolution PRIVATE "${_tinderhall_avx2_source}")
    if(MSVC)
        set(_tinderhall_avx2_flags /arch:AVX2)
    else()
        set(_tinderhall_avx2_flags -mavx2 -mfma ${_tinderhall_kernel_flags})
    endif()
    # 64-bit Windows keeps the stack 16-byte aligned and GCC does not realign it for
    # 32-byte AVX values (GCC bug 54412): an aligned ymm spill there faults on a user's
    # machine. The assembler turns every aligned vector move into its unaligned twin.
    if(MINGW)
        list(APPEND _tinderhall_avx2_flags -Wa,-muse-unaligned-vector-move)
    endif()
    set_property(SOURCE "${_tinderhall_avx2_source}" TARGET_DIRECTORY TinderhallConvolution
                 APPEND PROPERTY COMPILE_OPTIONS ${_tinderhall_avx2_flags})
    set_property(SOURCE "${TINDERHALL_CONVOLUTION_DIR}/Dispatch.cpp" TARGET_DIRECTORY TinderhallConvolution
                 APPEND PROPERTY COMPILE_DEFINITIONS TINDERHALL_HAS_AVX2_KERNELS=1)
endif()
