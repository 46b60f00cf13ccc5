#include "engine/ConvertedImpulseCache.h"
#include "engine/MemoryReclaimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace
{
// Released responses are freed on the reclaimer, which the last engine owner waits
// for; with no engines here, the program waits for it itself before it ends.
class ReclaimerDrained : public ::testing::Environment
{
public:
    void TearDown() override { zqv::MemoryReclaimer::forProcess().drain(); }
};
const auto* const reclaimerDrained = ::testing::AddGlobalTestEnvironment(new ReclaimerDrained);

using zqv::ConvertedImpulseCache;
using Buffer = juce::AudioBuffer<float>;

// Sixteen stereo noise responses at 48 kHz, 20000 + 1000 * index samples long;
// index 13 cannot be loaded. Counts the loads.
struct FakeCatalogue
{
    std::atomic<int> loads { 0 };

    static Buffer response(int index)
    {
        Buffer b(2, 20000 + 1000 * index);
        std::mt19937 random((unsigned) index);
        std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample(ch, i, uniform(random));
        return b;
    }

    ConvertedImpulseCache::Loader loader()
    {
        return [this](int index) -> std::optional<ConvertedImpulseCache::Source>
        {
            ++loads;
            if (index == 13)
                return std::nullopt;
            return ConvertedImpulseCache::Source { response(index), 48000.0 };
        };
    }
};

bool sameSamples(const Buffer& a, const Buffer& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp(a.getReadPointer(ch), b.getReadPointer(ch), sizeof(float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

Buffer convertedDirectly(int index, double rate)
{
    return zqv::ImpulseResampler::convert(FakeCatalogue::response(index), 48000.0, rate);
}

TEST(ConvertedImpulseCache, SharedWhileLeasedAndFreedWithTheLastLease)
{
    FakeCatalogue catalogue;
    ConvertedImpulseCache cache(catalogue.loader());

    // Without a lease every request converts afresh and nothing stays.
    const auto loose = cache.get(3, 96000.0);
    ASSERT_NE(loose, nullptr);
    EXPECT_NE(cache.get(3, 96000.0), loose);
    EXPECT_EQ(catalogue.loads, 2);
    EXPECT_EQ(cache.readyCount(96000.0), 0);

    auto first = cache.lease(96000.0);
    auto second = cache.lease(96000.0);
    const auto shared = cache.get(3, 96000.0);
    EXPECT_EQ(cache.get(3, 96000.0), shared);
    EXPECT_EQ(catalogue.loads, 3);
    EXPECT_TRUE(sameSamples(shared->samples, loose->samples));
    EXPECT_EQ(shared->sourceLength, 23000);
    EXPECT_EQ(shared->sourceRate, 48000.0);
    EXPECT_EQ(shared->samples.getNumSamples(), 46000);

    // Another rate is another entry.
    auto other = cache.lease(44100.0);
    EXPECT_EQ(cache.get(3, 44100.0)->samples.getNumSamples(), zqv::resampledLength(23000, 48000.0, 44100.0));
    EXPECT_EQ(cache.bytesFor(96000.0), sizeof(float) * 2 * 46000);

    first.release();
    EXPECT_EQ(cache.get(3, 96000.0), shared) << "one lease still holds the rate";
    second = ConvertedImpulseCache::Lease();
    EXPECT_EQ(cache.readyCount(96000.0), 0);
    EXPECT_EQ(cache.bytesFor(96000.0), 0u);
    EXPECT_EQ(cache.readyCount(44100.0), 1);
    EXPECT_EQ(catalogue.loads, 4);
}

TEST(ConvertedImpulseCache, FillsInTheGivenOrderUntilEverythingIsReady)
{
    FakeCatalogue catalogue;
    ConvertedImpulseCache cache(catalogue.loader());
    EXPECT_FALSE(cache.fillNext(96000.0, { 0, 1 }, nullptr)) << "an unleased rate is not filled";

    const auto lease = cache.lease(96000.0);
    const std::vector<int> order { 7, 8, 6, 9, 5, 10, 4, 11, 3, 12, 2, 13, 1, 14, 0, 15 };
    std::vector<int> readyAfter;
    while (cache.fillNext(96000.0, order, nullptr))
        readyAfter.push_back(cache.readyCount(96000.0));

    // One response per call, in order; the one that cannot load is tried once.
    EXPECT_EQ(catalogue.loads, 16);
    EXPECT_EQ(cache.readyCount(96000.0), 15);
    ASSERT_EQ(readyAfter.size(), 16u);
    EXPECT_EQ(readyAfter[0], 1);
    EXPECT_EQ(readyAfter[10], 11);
    EXPECT_EQ(readyAfter[11], 11) << "index 13 failed and is not counted";

    std::size_t bytes = 0;
    for (int index = 0; index < 16; ++index)
        if (index != 13)
            bytes += sizeof(float) * 2 * (size_t) zqv::resampledLength(20000 + 1000 * index, 48000.0, 96000.0);
    EXPECT_EQ(cache.bytesFor(96000.0), bytes);

    EXPECT_EQ(cache.get(13, 96000.0), nullptr);
    EXPECT_TRUE(sameSamples(cache.get(7, 96000.0)->samples, convertedDirectly(7, 96000.0)));
    EXPECT_EQ(catalogue.loads, 16) << "ready and failed responses are not loaded again";
}

// At the responses' own rate there is nothing to convert, but the decoded response
// is kept: a Decay change or a return to it decodes nothing.
TEST(ConvertedImpulseCache, KeepsDecodedResponsesAtTheirOwnRate)
{
    FakeCatalogue catalogue;
    ConvertedImpulseCache cache(catalogue.loader());
    const auto lease = cache.lease(48000.0);
    while (cache.fillNext(48000.0, { 4, 5 }, nullptr))
    {
    }
    EXPECT_EQ(catalogue.loads, 2);
    EXPECT_EQ(cache.readyCount(48000.0), 2);
    EXPECT_EQ(cache.bytesFor(48000.0), sizeof(float) * 2 * (20000 + 1000 * 4 + 20000 + 1000 * 5));

    const auto response = cache.get(4, 48000.0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(cache.get(4, 48000.0), response);
    EXPECT_EQ(catalogue.loads, 2);
    EXPECT_TRUE(sameSamples(response->samples, FakeCatalogue::response(4)));
}

// A background fill paused after a chunk and finished by a request: no second
// load, and the same bytes as a conversion straight through.
TEST(ConvertedImpulseCache, PausedFillIsResumedNotRestarted)
{
    FakeCatalogue catalogue;
    ConvertedImpulseCache cache(catalogue.loader());
    const auto lease = cache.lease(88200.0);

    int chunks = 0;
    EXPECT_TRUE(cache.fillNext(88200.0, { 9, 10 }, [&]
                               { return ++chunks >= 3; }));
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(cache.readyCount(88200.0), 0);

    // The next fill resumes the same response, for another chunk.
    EXPECT_TRUE(cache.fillNext(88200.0, { 9, 10 }, []
                               { return true; }));
    EXPECT_EQ(cache.readyCount(88200.0), 0);
    EXPECT_EQ(catalogue.loads, 1);

    const auto finished = std::async(std::launch::async, [&]
                                     { return cache.get(9, 88200.0); })
                              .get();
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(catalogue.loads, 1);
    EXPECT_EQ(cache.loadsStarted(), 1u);
    EXPECT_TRUE(sameSamples(finished->samples, convertedDirectly(9, 88200.0)));
}

// Requests that arrive while another thread converts the same response wait for it;
// when that thread pauses, one of them resumes the work. Nothing is converted twice.
TEST(ConvertedImpulseCache, ConcurrentRequestsShareOneConversion)
{
    FakeCatalogue catalogue;
    ConvertedImpulseCache cache(catalogue.loader());
    const auto lease = cache.lease(192000.0);

    std::atomic<bool> filling { false };
    std::thread filler([&]
                       {
        // After its first chunk the filler gives the requests time to queue up, then pauses.
        cache.fillNext(192000.0, { 15 }, [&] {
            filling = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return true;
        }); });
    while (! filling)
        std::this_thread::yield();

    std::vector<ConvertedImpulseCache::ImpulsePtr> results(4);
    std::vector<std::thread> requests;
    for (auto& result : results)
        requests.emplace_back([&cache, &result]
                              { result = cache.get(15, 192000.0); });
    for (auto& request : requests)
        request.join();
    filler.join();

    EXPECT_EQ(catalogue.loads, 1);
    EXPECT_EQ(cache.readyCount(192000.0), 1);
    for (const auto& result : results)
        EXPECT_EQ(result, results[0]);
    ASSERT_NE(results[0], nullptr);
    EXPECT_TRUE(sameSamples(results[0]->samples, convertedDirectly(15, 192000.0)));
}
} // namespace
