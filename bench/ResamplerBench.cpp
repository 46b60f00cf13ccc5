// Impulse-response converters side by side, in one run:
//
//   time      one-shot conversion of the longest IR (Large 4, stereo, 48 kHz) to 44.1
//             and 96 kHz, filter set-up included: CPU time of the converting thread,
//             median of 7 runs, converters taking turns so machine load falls on all
//             alike. (Linux: CLOCK_THREAD_CPUTIME_ID.)
//   ripple    worst deviation from flat of the converter's magnitude response,
//             20 Hz .. 20 kHz, at 44.1 and 96 kHz.
//   fold-back worst level at 44.1 kHz of tones at 22.1 .. 23.9 kHz in the source,
//             relative to a tone passed unchanged.
//   images    worst magnitude above 24 kHz at 96 kHz.
//
// Then the Large 4 convolver at each host rate against 48 kHz in third-octave bands:
// before (the framework's interpolator the convolver used to call) and after (the
// converter the engine uses now, through the engine's own build). Last, the shared
// cache's memory per host rate with all sixteen responses, and its fill time.
//
//   build/bench/ResamplerBench
#include "engine/ImpulsePreparation.h"
#include "engine/ImpulseResampler.h"
#include "engine/ReverbEngine.h"
#include "engine/ScheduledConvolution.h"

#include "ThirdOctaveBands.h"

#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Buffer = juce::AudioBuffer<float>;
using Converter = std::function<Buffer(const Buffer&, double, double)>;

// Puts sample i of channel ch at i * channels + ch, so in stereo sample 3 of the right channel
// lands at index 7. Both C libraries below read their input in this frame order.
std::vector<float> interleave(const Buffer& b)
{
    std::vector<float> out((size_t) (b.getNumChannels() * b.getNumSamples()));
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            out[(size_t) (i * b.getNumChannels() + ch)] = b.getSample(ch, i);
    return out;
}

// Reverses interleave and scales each sample on the way. The data must hold at least channels *
// length values, as nothing here checks the index.
Buffer deinterleave(const std::vector<float>& data, int channels, int length, float gain)
{
    Buffer out(channels, length);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            out.setSample(ch, i, data[(size_t) (i * channels + ch)] * gain);
    return out;
}

// The convolver's converter before: the framework's interpolator and low-pass.
Buffer framework(const Buffer& ir, double from, double to)
{
    // Source samples consumed per output sample: 48000 to 96000 gives 0.5. libsamplerate wants the
    // inverse of this.
    const auto ratio = from / to;
    const auto length = zqv::resampledLength(ir.getNumSamples(), from, to);
    // MemoryAudioSource takes a non-const buffer and is told not to copy it, so this copy must
    // outlive the source that reads from it.
    Buffer copy(ir), result(ir.getNumChannels(), length);
    juce::MemoryAudioSource memory(copy, false, false);
    juce::ResamplingAudioSource resampler(&memory, false, ir.getNumChannels());
    resampler.setResamplingRatio(ratio);
    resampler.prepareToPlay(length, from);
    resampler.getNextAudioBlock(juce::AudioSourceChannelInfo(&result, 0, length));
    // A response at twice the rate has twice as many samples to sum in a convolution, so it is
    // scaled by from / to (0.5 for 48 to 96 kHz) to keep the same loudness. The library converters
    // pass the same factor to deinterleave.
    result.applyGain((float) ratio);
    return result;
}

// Returns a closure that holds the converter type by value, so it stays valid after this call and
// can be kept in main's table.
Converter libsamplerate(int type)
{
    return [type](const Buffer& ir, double from, double to)
    {
        const auto channels = ir.getNumChannels();
        const auto length = zqv::resampledLength(ir.getNumSamples(), from, to);
        auto in = interleave(ir);
        // Zero-filled at the full target length, so if the library delivers fewer frames the tail
        // stays silent and the output lengths still agree between converters.
        std::vector<float> out((size_t) (channels * length), 0.0f);
        SRC_DATA data {};
        data.data_in = in.data();
        data.input_frames = ir.getNumSamples();
        data.data_out = out.data();
        data.output_frames = length;
        data.src_ratio = to / from;
        // Marks the input as complete, so the end of the response is flushed out rather than held
        // back for a next block.
        data.end_of_input = 1;
        src_simple(&data, type, channels);
        return deinterleave(out, channels, length, (float) (from / to));
    };
}

// Same shape as libsamplerate above, but soxr takes the two rates themselves instead of a ratio.
// The null I/O spec in the call selects its default sample format, interleaved float.
Converter soxrConverter(unsigned long quality)
{
    return [quality](const Buffer& ir, double from, double to)
    {
        const auto channels = ir.getNumChannels();
        const auto length = zqv::resampledLength(ir.getNumSamples(), from, to);
        auto in = interleave(ir);
        std::vector<float> out((size_t) (channels * length), 0.0f);
        const auto q = soxr_quality_spec(quality, 0);
        // Work on other threads would also escape the timing, since milliseconds reads the calling
        // thread's clock alone.
        const auto runtime = soxr_runtime_spec(1); // one thread, like everything else here
        size_t done = 0;
        soxr_oneshot(from, to, (unsigned) channels, in.data(), (size_t) ir.getNumSamples(), nullptr, out.data(),
                     (size_t) length, &done, nullptr, &q, &runtime);
        return deinterleave(out, channels, length, (float) (from / to));
    };
}

Buffer ours(const Buffer& ir, double from, double to)
{
    // The converter is handed a temporary copy, so the caller's response stays intact for the next
    // run. The cost of that copy is part of the measured time, as interleaving is for the
    // libraries.
    return zqv::ImpulseResampler::convert(Buffer(ir), from, to);
}

// CPU time of the calling thread: on a shared machine, waiting for a core is not
// counted against the converter.
double milliseconds(const std::function<void()>& work)
{
    timespec start {}, end {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    // The nanosecond difference may be negative and still come out right: 1 s and -250,000,000 ns
    // give 1000 - 250 = 750 ms.
    return 1e3 * (double) (end.tv_sec - start.tv_sec) + 1e-6 * (double) (end.tv_nsec - start.tv_nsec);
}

// Sorts its own copy, leaving the caller's list in run order. Seven runs give index 3, the fourth
// smallest; an empty list is not allowed.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Magnitude response in dB of the converter from `from` to `to`, at frequency f.
struct Response
{
    // Real and imaginary parts in turn, so bin k occupies elements 2k and 2k + 1.
    std::vector<float> data;
    // Hertz per bin, needed to turn a frequency limit into a bin index.
    double binWidth = 0.0;

    double dbAt(int bin) const
    {
        const double re = data[(size_t) (2 * bin)], im = data[(size_t) (2 * bin + 1)];
        // The floor of 1e-30 keeps an empty bin at -300 dB instead of minus infinity. The
        // worst-case searches below start from the same -300.
        return 10.0 * std::log10(std::max(re * re + im * im, 1e-30));
    }
};

// Converts a unit impulse and transforms the result. Because converters scale by from / to, the
// converted impulse still sums to about 1 and a flat passband reads 0 dB; without that factor 96
// kHz would read about 6 dB high.
Response magnitudeResponse(const Converter& convert, double from, double to)
{
    Buffer impulse(1, 16384);
    impulse.clear();
    // The impulse sits in the middle so that filter ringing before and after it both fit in the
    // buffer. The delay this adds changes phase, not magnitude.
    impulse.setSample(0, 8192, 1.0f);
    const auto out = convert(impulse, from, to);
    const int order = 16;
    juce::dsp::FFT fft(order);
    // The in-place real transform needs twice the FFT size in floats: 2 << 16 is 131072 for 65536
    // points. Bins are then about 0.67 Hz wide at 44.1 kHz and 1.46 Hz at 96 kHz.
    Response r { std::vector<float>((size_t) (2 << order), 0.0f), to / (1 << order) };
    // At 96 kHz the 16384 input samples become about 32768, well inside the FFT; the remainder
    // stays zero and merely refines the frequency grid.
    std::copy(out.getReadPointer(0), out.getReadPointer(0) + std::min(out.getNumSamples(), 1 << order), r.data.begin());
    fft.performRealOnlyForwardTransform(r.data.data(), true);
    return r;
}

// Measures the distance from 0 dB in either direction, so a wrong overall gain counts as ripple
// just as a dip or a peak does.
double worstRipple(const Converter& convert)
{
    double worst = 0.0;
    for (const auto to : { 44100.0, 96000.0 })
    {
        const auto r = magnitudeResponse(convert, 48000.0, to);
        // Rounds up to the first bin not below 20 Hz: bin 30 at 44.1 kHz, bin 14 at 96 kHz.
        for (int k = (int) std::ceil(20.0 / r.binWidth); k * r.binWidth <= 20000.0; ++k)
            worst = std::max(worst, std::abs(r.dbAt(k)));
    }
    return worst;
}

// A 48 kHz source carries nothing above 24 kHz, so whatever the converter puts there at 96 kHz is
// an image of the band below.
double worstImage(const Converter& convert)
{
    const auto r = magnitudeResponse(convert, 48000.0, 96000.0);
    double worst = -300.0;
    // 24000 Hz falls exactly on bin 16384. The scan stops just short of bin 32768, the Nyquist
    // frequency of the output.
    for (int k = (int) std::ceil(24000.0 / r.binWidth); k < (1 << 15); ++k)
        worst = std::max(worst, r.dbAt(k));
    return worst;
}

// A second of tone under a Blackman-Harris window, whose side lobes stay far below
// what is measured here.
Buffer tone(double frequency, double rate)
{
    const int length = (int) rate;
    Buffer b(1, length);
    const auto twoPi = 2.0 * juce::MathConstants<double>::pi;
    for (int i = 0; i < length; ++i)
    {
        const auto x = twoPi * i / (length - 1);
        // The four terms add up to 1 in the middle of the window and to 0.00006 at its ends, so
        // the tone starts and stops almost without a step.
        const auto window = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        b.setSample(0, i, (float) (window * std::sin(twoPi * frequency * i / rate)));
    }
    return b;
}

// Compares energy per second rather than raw sums, because input and output differ in sample count
// and rate. For tones above 22.05 kHz, the output energy is what the converter failed to remove.
double toneLevel(const Converter& convert, double frequency)
{
    const auto in = tone(frequency, 48000.0);
    const auto out = convert(in, 48000.0, 44100.0);
    return bands::toDb(bands::energyPerSecond(out.getReadPointer(0), out.getNumSamples(), 44100.0)
                       / bands::energyPerSecond(in.getReadPointer(0), in.getNumSamples(), 48000.0));
}

double worstFoldBack(const Converter& convert)
{
    double worst = -300.0;
    // These all lie between the two Nyquist limits, 22.05 and 24 kHz. A leaked tone folds to 44100
    // - f, so 22100 lands at 22000 Hz and 23900 at 20200 Hz, inside the audible range.
    for (const auto f : { 22100.0, 22500.0, 23000.0, 23500.0, 23900.0 })
        worst = std::max(worst, toneLevel(convert, f));
    return worst;
}

// The response of a convolver loaded with ir at rate to a unit impulse.
Buffer convolverResponse(zqv::ScheduledConvolution& convolution, int length)
{
    // The 1000 samples beyond the expected length leave room for a response that ends a little
    // late.
    Buffer signal(2, length + 1000);
    signal.clear();
    signal.setSample(0, 0, 1.0f);
    signal.setSample(1, 0, 1.0f);
    juce::dsp::AudioBlock<float> block(signal);
    // Processes in place, in blocks no larger than the 512 the callers put in their spec. The last
    // block is shortened: a signal of 2000 samples runs as 512, 512, 512 and 464.
    for (size_t start = 0; start < (size_t) signal.getNumSamples(); start += 512)
        convolution.process(block.getSubBlock(start, std::min<size_t>(512, (size_t) signal.getNumSamples() - start)));
    return signal;
}

// Adds the energies of left and right per band, so differences between the channels' waveforms
// cannot cancel. The fixed 20 kHz ceiling keeps rates comparable, since the top band's upper edge,
// about 22.4 kHz, does not exist at 44.1 kHz.
std::vector<double> stereoBands(const Buffer& response, double rate, const std::vector<double>& centres)
{
    auto sum = bands::bandEnergies(response.getReadPointer(0), response.getNumSamples(), rate, centres, 20000.0);
    const auto right = bands::bandEnergies(response.getReadPointer(1), response.getNumSamples(), rate, centres, 20000.0);
    for (size_t b = 0; b < sum.size(); ++b)
        sum[b] += right[b];
    return sum;
}

double stereoEnergy(const Buffer& r, double rate)
{
    return bands::energyPerSecond(r.getReadPointer(0), r.getNumSamples(), rate)
        + bands::energyPerSecond(r.getReadPointer(1), r.getNumSamples(), rate);
}

void bandTable()
{
    const auto centres = bands::thirdOctaveCentres(50.0, 20000.0);
    const auto key = zqv::ReverbEngine::makeKey(5, 100.0f);
    const auto source = zqv::normalisedImpulse(5);

    // Both routes start from the same response and end in convolverResponse; they differ in who
    // converts and loads it. The block size of 512 in the spec must match the blocks fed there.
    const auto responseAt = [&](double rate, bool before)
    {
        const juce::dsp::ProcessSpec spec { rate, 512, 2 };
        const auto length = zqv::resampledLength(source->samples.getNumSamples(), source->sampleRate, rate);
        if (before)
        {
            zqv::ScheduledConvolution convolution;
            convolution.load(framework(source->samples, source->sampleRate, rate), rate, spec);
            return convolverResponse(convolution, length);
        }
        // build hands over a raw pointer, owned here until the lambda returns. The response is a
        // separate buffer, so it survives the engine.
        std::unique_ptr<zqv::ReverbEngine::Engine> engine(zqv::ReverbEngine::build(key, spec));
        return convolverResponse(engine->convolution, length);
    };

    // The reference takes the engine's own route, so the 'before' rows are also measured against
    // the present engine at 48 kHz.
    const auto reference = responseAt(48000.0, false);
    const auto referenceBands = stereoBands(reference, 48000.0, centres);
    const auto referenceEnergy = stereoEnergy(reference, 48000.0);

    std::printf("\nLarge 4 through the convolver, third-octave band energy relative to 48 kHz (dB);\n"
                "the 20 kHz band counted up to 20 kHz; 'low' is the worst band from 50 Hz to 1 kHz,\n"
                "'energy' the energy per unit of time of the whole response.\n");
    std::printf("%-8s %-7s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "rate", "", "low", "4k", "6.3k", "8k", "10k",
                "12.5k", "16k", "20k", "energy");
    for (const auto rate : { 44100.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        for (const auto before : { true, false })
        {
            const auto response = responseAt(rate, before);
            const auto energies = stereoBands(response, rate, centres);
            double low = 0.0;
            std::string row;
            for (size_t b = 0; b < centres.size(); ++b)
            {
                const auto db = bands::toDb(energies[b] / referenceBands[b]);
                // Compares absolute values but stores the signed one, so -0.3 dB replaces 0.2 dB
                // and the table still shows the direction. The limit of 1100 lets the 1 kHz band
                // in even if its exact centre is slightly off.
                if (centres[b] < 1100.0 && std::abs(db) > std::abs(low))
                    low = db;
                for (const auto nominal : { 4000.0, 6300.0, 8000.0, 10000.0, 12500.0, 16000.0, 20000.0 })
                    if (std::abs(centres[b] / nominal - 1.0) < 0.05)
                    {
                        char cell[16];
                        std::snprintf(cell, sizeof(cell), " %7.2f", db);
                        row += cell;
                    }
            }
            std::printf("%-8.1f %-7s %7.2f%s %7.2f\n", rate / 1000.0, before ? "before" : "after", low, row.c_str(),
                        bands::toDb(stereoEnergy(response, rate) / referenceEnergy));
        }
}
// What the shared cache holds per host rate once all sixteen responses are in, and
// the CPU time the background fill spends on them.
void cacheFigures()
{
    auto& cache = zqv::impulseCache();
    const std::vector<int> all { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
    std::printf("\nShared cache, all sixteen responses:\n%-8s %10s %12s\n", "rate", "MiB", "fill cpu ms");
    for (const auto rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        // Held until the end of the loop body, so it covers both the filling and the reading of
        // bytesFor.
        const auto lease = cache.lease(rate);
        const auto ms = milliseconds([&]
                                     {
            // Repeats until fillNext reports nothing more to do. The loop runs on this thread
            // because milliseconds does not see time spent on others.
            while (cache.fillNext(rate, all, nullptr))
            {
            } });
        std::printf("%-8.1f %10.1f %12.0f\n", rate / 1000.0, (double) cache.bytesFor(rate) / (1024.0 * 1024.0), ms);
    }
}
} // namespace

int main()
{
    const auto large4 = zqv::normalisedImpulse(5);
    if (! large4)
        return 1;
    // A reference into large4, which therefore has to stay alive while the converters run.
    const auto& ir = large4->samples;
    std::printf("Large 4: %d channels, %d samples at %.0f Hz\n\n", ir.getNumChannels(), ir.getNumSamples(), large4->sampleRate);

    struct Entry
    {
        const char* name;
        Converter convert;
    };
    // A converter's position here is its index into the timing lists and its row in the printed
    // table.
    const std::vector<Entry> converters {
        { "framework (before)", framework },
        { "libsamplerate best", libsamplerate(SRC_SINC_BEST_QUALITY) },
        { "libsamplerate medium", libsamplerate(SRC_SINC_MEDIUM_QUALITY) },
        { "ours (lsr best, chunked)", ours },
        { "soxr VHQ", soxrConverter(SOXR_VHQ) },
        { "soxr HQ", soxrConverter(SOXR_HQ) },
        { "soxr MQ", soxrConverter(SOXR_MQ) },
    };

    const double rates[] = { 44100.0, 96000.0 };
    // One list per converter and rate, at c * 2 + r: converter 3 at 96 kHz (r = 1) uses list 7.
    std::vector<std::vector<double>> times(converters.size() * 2);
    for (int run = 0; run < 7; ++run)
        for (size_t c = 0; c < converters.size(); ++c)
            for (size_t r = 0; r < 2; ++r)
                times[c * 2 + r].push_back(milliseconds([&]
                                                        { converters[c].convert(ir, 48000.0, rates[r]); }));

    std::printf("%-26s %10s %10s %10s %12s %10s\n", "converter", "44.1k cpu", "96k cpu", "ripple dB", "fold-back dB",
                "images dB");
    // The quality figures come from fresh conversions of test signals, made once per converter
    // after the timing runs have ended.
    for (size_t c = 0; c < converters.size(); ++c)
        std::printf("%-26s %10.1f %10.1f %10.3f %12.1f %10.1f\n", converters[c].name, median(times[c * 2]),
                    median(times[c * 2 + 1]), worstRipple(converters[c].convert), worstFoldBack(converters[c].convert),
                    worstImage(converters[c].convert));

    bandTable();
    cacheFigures();
    return 0;
}
