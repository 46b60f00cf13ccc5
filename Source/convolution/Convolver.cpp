#include "Convolver.h"

#include <algorithm>
#include <cassert>

namespace zqv::conv
{
void Convolver::load(const float* const* responses, int responseChannels, int length, int numChannels)
{
    assert(numChannels >= 1 && numChannels <= maxChannels);
    kernels = &selectedKernels();
    if (responseChannels <= 0)
        length = 0;
    length = std::max(0, length);
    partitionPlan = PartitionPlan::forLength(length);

    // Channels and tiers are kept, not rebuilt: their buffers are reused when large enough.
    channelStates.resize((size_t) std::clamp(numChannels, 1, maxChannels));
    pathsPerInput = responseChannels == trueStereoResponses && channels() == 2 ? 2 : 1;
    if (pathsPerInput == 2)
        silence.allocate((size_t) chunk);
    const int taps = partitionPlan.directTaps;

    for (int c = 0; c < channels(); ++c)
    {
        auto& channel = channelStates[(size_t) c];
        // True stereo: input c's path to output k is response 2c + k.
        const float* paths[UniformTier::maxOutputs] {};
        for (int k = 0; k < pathsPerInput && length > 0; ++k)
            paths[k] = responses[pathsPerInput == 2 ? 2 * c + k : std::min(c, responseChannels - 1)];

        for (int k = 0; k < pathsPerInput; ++k)
        {
            channel.taps[k].allocate((size_t) std::max(1, taps));
            for (int t = 0; t < taps; ++t)
                channel.taps[k].data()[t] = paths[k][taps - 1 - t];
            channel.sum[k].allocate((size_t) chunk);
        }
        channel.history.allocate((size_t) (std::max(0, taps - 1) + chunk));

        // Channels finish their frames at different times (a quarter and three
        // quarters into each block), so their frame work never piles up together.
        // An input's two true-stereo paths share its frames, and their work is paced
        // over the frame like any other.
        if (channel.tiers.size() < partitionPlan.tiers.size())
            channel.tiers.resize(partitionPlan.tiers.size());
        for (int i = 0; i < tierCount(); ++i)
        {
            const auto& layout = partitionPlan.tiers[(size_t) i];
            const int phase = c == 0 ? layout.blockSize / 4 : 3 * layout.blockSize / 4;
            const float* segments[UniformTier::maxOutputs] {};
            for (int k = 0; k < pathsPerInput; ++k)
                segments[k] = paths[k] + layout.start;
            channel.tiers[(size_t) i].prepare(sharedFftPlan(2 * layout.blockSize, *kernels), segments, pathsPerInput,
                                              length - layout.start, layout.blockSize, layout.partitions, phase);
        }
    }
    quietNeeded = std::max(0, taps - 1);
    for (int i = 0; i < tierCount(); ++i)
        quietNeeded = std::max(quietNeeded, channelStates[0].tiers[(size_t) i].silentSamplesToClear());
    // Cleared rather than reset: a fresh convolver has heard only silence, so it
    // counts as rung out at once (its reused memory holds an earlier response's data).
    clearToSilence();
}

void Convolver::clearToSilence() noexcept
{
    for (auto& channel : channelStates)
    {
        std::fill(channel.history.data(), channel.history.data() + channel.history.size(), 0.0f);
        for (int i = 0; i < tierCount(); ++i)
            channel.tiers[(size_t) i].clear();
    }
    quietSamples = quietNeeded;
    skippedSilence = 0;
}

void Convolver::reserve(int maxLength, int numChannels, bool trueStereo)
{
    // Tier i always has block 64 * 4^i; how many partitions it can get depends on
    // where the plan ends. Plans only change where a partition count does, just past
    // multiples of the first block, so those lengths cover every plan.
    std::vector<TierLayout> largest;
    const auto consider = [&](int length)
    {
        const auto plan = PartitionPlan::forLength(length);
        if (largest.size() < plan.tiers.size())
            largest.resize(plan.tiers.size(), TierLayout { 0, 0, 0 });
        for (size_t i = 0; i < plan.tiers.size(); ++i)
        {
            largest[i].blockSize = plan.tiers[i].blockSize;
            largest[i].partitions = std::max(largest[i].partitions, plan.tiers[i].partitions);
        }
    };
    for (int length = PartitionPlan::firstBlock, step = 0; length < maxLength; length += PartitionPlan::firstBlock)
    {
        // Thousands of plans for a long response at a high rate: a check every 64.
        if (++step % 64 == 0 && interruptRequested())
            throw WorkInterrupted();
        consider(length);
    }
    consider(std::max(0, maxLength));

    if (trueStereo)
        numChannels = maxChannels;
    const int paths = trueStereo ? 2 : 1;
    if ((int) channelStates.size() < numChannels)
        channelStates.resize((size_t) std::clamp(numChannels, 1, maxChannels));
    if (trueStereo)
        silence.reserve((size_t) chunk);
    for (auto& channel : channelStates)
    {
        for (int k = 0; k < paths; ++k)
        {
            channel.taps[k].reserve((size_t) PartitionPlan::firLength);
            channel.sum[k].reserve((size_t) chunk);
        }
        channel.history.reserve((size_t) (PartitionPlan::firLength - 1 + chunk));
        if (channel.tiers.size() < largest.size())
            channel.tiers.resize(largest.size());
        for (size_t i = 0; i < largest.size(); ++i)
        {
            channel.tiers[i].reserve(largest[i].blockSize, largest[i].partitions, paths);
            sharedFftPlan(2 * largest[i].blockSize, selectedKernels());
        }
    }
}

void Convolver::reset() noexcept
{
    // The tiers keep stale data beyond what they read; only processed zeros clear them.
    quietSamples = 0;
    skippedSilence = 0;
    for (auto& channel : channelStates)
    {
        std::fill(channel.history.data(), channel.history.data() + channel.history.size(), 0.0f);
        for (int i = 0; i < tierCount(); ++i)
            channel.tiers[(size_t) i].reset();
    }
}

int Convolver::historyNeeded() const noexcept
{
    int needed = std::max(0, partitionPlan.directTaps - 1);
    for (const auto& channel : channelStates)
        for (int i = 0; i < tierCount(); ++i)
            needed = std::max(needed, channel.tiers[(size_t) i].historyNeeded());
    return needed;
}

void Convolver::skipSilence(std::int64_t samples) noexcept
{
    // Nothing moves until the next call that reads the state: a skipped block costs
    // an addition, however many tiers there are.
    skippedSilence += samples;
    quietSamples = std::min(quietSamples + samples, quietNeeded);
}

void Convolver::catchUpSkippedSilence() noexcept
{
    // The direct FIR's past input is zero already.
    for (auto& channel : channelStates)
        for (int i = 0; i < tierCount(); ++i)
            channel.tiers[(size_t) i].skipSilence(skippedSilence);
    skippedSilence = 0;
}

bool Convolver::seed(const float* const* recent, int numChannels, int available, std::int64_t samples) noexcept
{
    numChannels = std::min(numChannels, channels());
    // A seed within a silence: nothing to transform, every state is zero.
    const auto needed = (int) std::min<std::int64_t>({ samples, (std::int64_t) historyNeeded(), (std::int64_t) available });
    bool silent = numChannels == channels();
    for (int c = 0; c < numChannels && silent; ++c)
        silent = std::all_of(recent[c] + available - needed, recent[c] + available, [](float x)
                             { return x == 0.0f; });
    if (silent && (samples <= available || available >= historyNeeded()))
    {
        clearToSilence();
        skipSilence(samples);
        return true;
    }

    reset();
    const int past = std::max(0, partitionPlan.directTaps - 1);
    for (int c = 0; c < numChannels; ++c)
    {
        auto& channel = channelStates[(size_t) c];
        // The FIR's state is the last taps - 1 input samples (zero before reset).
        for (int i = 0; i < past; ++i)
        {
            const std::int64_t back = past - i;
            channel.history.data()[i] = back > samples || back > available ? 0.0f : recent[c][available - back];
        }
        for (int i = 0; i < tierCount(); ++i)
            if (! channel.tiers[(size_t) i].seed(recent[c], available, samples))
                return false;
    }
    return true;
}

void Convolver::process(const float* const* in, float* const* out, int numChannels, int count) noexcept
{
    numChannels = std::min(numChannels, channels());
    if (skippedSilence > 0)
        catchUpSkippedSilence();
    countQuiet(in, numChannels, count);
    if (pathsPerInput == 2)
    {
        processTrueStereo(in, out, numChannels, count);
        return;
    }
    for (int c = 0; c < numChannels; ++c)
        for (int done = 0; done < count; done += chunk)
        {
            auto& channel = channelStates[(size_t) c];
            const int n = std::min(chunk, count - done);
            processChunk(channel, in[c] + done, n);
            std::copy(channel.sum[0].data(), channel.sum[0].data() + n, out[c] + done);
        }
}

void Convolver::countQuiet(const float* const* in, int numChannels, int count) noexcept
{
    // Read before processing: in and out may alias. From the end, so music costs a
    // compare or two and only silence is read whole.
    int lastSound = -1;
    for (int c = 0; c < numChannels; ++c)
        for (int i = count - 1; i > lastSound; --i)
            if (in[c][i] != 0.0f)
            {
                lastSound = i;
                break;
            }
    // A channel left out of the call is not advanced: it cannot count as quiet.
    if (numChannels < channels())
        lastSound = count - 1;
    quietSamples = lastSound < 0 ? std::min(quietSamples + count, quietNeeded) : count - 1 - lastSound;
}

void Convolver::processTrueStereo(const float* const* in, float* const* out, int numChannels, int count) noexcept
{
    if (numChannels == 0)
        return;
    auto& left = channelStates[0];
    auto& right = channelStates[1];
    for (int done = 0; done < count; done += chunk)
    {
        // Both inputs are read before either output is written, so in and out may alias.
        const int n = std::min(chunk, count - done);
        processChunk(left, in[0] + done, n);
        processChunk(right, numChannels > 1 ? in[1] + done : silence.data(), n);
        for (int k = 0; k < numChannels; ++k)
        {
            const float* fromLeft = left.sum[k].data();
            const float* fromRight = right.sum[k].data();
            float* destination = out[k] + done;
            for (int i = 0; i < n; ++i)
                destination[i] = fromLeft[i] + fromRight[i];
        }
    }
}

void Convolver::processChunk(Channel& channel, const float* in, int count) noexcept
{
    const int taps = partitionPlan.directTaps;
    const int past = std::max(0, taps - 1);
    float* history = channel.history.data();

    // The input is copied first: the caller writes the output over it where in and out alias.
    std::copy(in, in + count, history + past);

    const int width = kernels->width;
    const int rounded = (count + width - 1) / width * width;
    float* sums[UniformTier::maxOutputs] {};
    for (int k = 0; k < pathsPerInput; ++k)
    {
        sums[k] = channel.sum[k].data();
        kernels->fir(history, channel.taps[k].data(), taps, sums[k], rounded);
    }

    for (int i = 0; i < tierCount(); ++i)
        channel.tiers[(size_t) i].process(history + past, sums, count);

    std::copy(history + count, history + count + past, history);
}
} // namespace zqv::conv
