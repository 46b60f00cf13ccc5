#pragma once

#include "AlignedBuffer.h"
#include "Kernels.h"

#include <vector>

namespace zqv::conv
{
// A real FFT of one power-of-two size for one kernel set, cut into small work
// units so a caller can spread a transform over many audio callbacks.
//
// Spectrum layout: re[N/2] followed by im[N/2], in the transform's own order
// (frequencyAt tells which bin a slot holds); slot 0 holds DC in re and Nyquist
// in im. The forward transform gives twice the DFT; inverse(forward(x)) gives
// 2N x. Convolution multiplies spectra slot by slot in this order, so no
// reordering pass is ever needed; the scale is folded into the response.
// Spectra must be aligned to AlignedBuffer::alignment; signals need no alignment.
class FftPlan
{
public:
    static constexpr int maxSize = 65536;
    static constexpr float forwardGain = 2.0f;

    // The smallest size the kernel's layout supports (2 width^2; 128 with AVX2).
    static int minSize(const Kernels& kernels) noexcept { return 2 * kernels.width * kernels.width; }

    FftPlan(int size, const Kernels& kernels);

    int size() const noexcept { return tables.size; }
    float roundTripGain() const noexcept { return 2.0f * (float) tables.size; }
    const Kernels& kernelSet() const noexcept { return *kernels; }

    // Work units of one forward transform (input -> spectrum) and one inverse
    // (spectrum, destroyed -> output), in the order they must run.
    int forwardUnits() const noexcept { return (int) forwardUnitStart.size() - 1; }
    int inverseUnits() const noexcept { return (int) inverseUnitStart.size() - 1; }

    // inputIsHalf: the input holds N/2 samples and the rest is zero.
    void runForwardUnit(int unit, const float* input, bool inputIsHalf, float* spectrum) const noexcept
    {
        const FftSignal signal { input, inputIsHalf, spectrum, spectrum + tables.half, nullptr };
        for (int step = forwardUnitStart[(size_t) unit]; step < forwardUnitStart[(size_t) unit + 1]; ++step)
            kernels->fftStep(tables, forwardSteps[(size_t) step], signal);
    }

    void runInverseUnit(int unit, float* spectrum, float* output) const noexcept
    {
        const FftSignal signal { nullptr, false, spectrum, spectrum + tables.half, output };
        for (int step = inverseUnitStart[(size_t) unit]; step < inverseUnitStart[(size_t) unit + 1]; ++step)
            kernels->fftStep(tables, inverseSteps[(size_t) step], signal);
    }

    void forward(const float* input, bool inputIsHalf, float* spectrum) const noexcept;
    void inverse(float* spectrum, float* output) const noexcept;

    // Which DFT bin slot s holds (s > 0; slot 0 is DC and Nyquist).
    int frequencyAt(int slot) const noexcept;

private:
    void buildSteps();
    void buildTwiddles();

    const Kernels* kernels;
    int width;
    FftTables tables {};
    AlignedBuffer twiddleStorage;
    AlignedBuffer untangleStorage;
    AlignedBuffer firstTileStorage;
    std::vector<FftStep> forwardSteps;
    std::vector<FftStep> inverseSteps;
    std::vector<int> forwardUnitStart; // unit u runs steps [start[u], start[u + 1])
    std::vector<int> inverseUnitStart;
};

// Plans are immutable and shared: one per size and kernel set, built on first
// use (takes a lock; not for the audio thread).
const FftPlan& sharedFftPlan(int size, const Kernels& kernels);
} // namespace zqv::conv
