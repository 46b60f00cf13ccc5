#include "editor/ArtworkDecoder.h"

#include "editor/PixelMemory.h"
#include "editor/PngDecoding.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

// Decoding the artwork on every core into shared, prefaulted pixel memory; the PNG
// decoding lives in PngDecoding.cpp, the memory in PixelMemory.cpp.
namespace zqv::artwork
{
//==============================================================================
juce::Image decode(const void* data, std::size_t size)
{
    const EncodedPicture picture { data, size };
    if (isPng(picture))
        return decodePng(picture);
    if (data == nullptr || size == 0)
        return {};
    return juce::ImageFileFormat::loadFrom(data, size);
}

int decodingThreads()
{
    return static_cast<int>(juce::jlimit(1u, 4u, std::thread::hardware_concurrency()));
}

std::vector<juce::Image> decodeAll(const std::vector<EncodedPicture>& pictures)
{
    struct Job
    {
        std::size_t index;
        BlockSize inBlock; // width 0: decoded on its own
        std::size_t offset;
        bool decodedIntoBlock;
    };

    std::vector<Job> jobs;
    jobs.reserve(pictures.size());
    std::size_t blockBytes = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i)
    {
        const auto inBlock = blockSizeOf(pictures[i]);
        jobs.push_back({ i, inBlock, blockBytes, false });
        blockBytes += inBlock.bytes();
    }

    PixelBlock::Ptr block;
    if (blockBytes > 0)
        block = new PixelBlock(blockBytes);
    if (block == nullptr || block->data == nullptr)
        for (auto& job : jobs)
            job.inBlock = {};

    // Largest first, so no thread is left with a big picture at the end.
    std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b)
                     { return pictures[a.index].size > pictures[b.index].size; });

    std::vector<juce::Image> images(pictures.size());
    std::atomic<std::size_t> next { 0 };
    auto work = [&]
    {
        for (auto k = next.fetch_add(1); k < jobs.size(); k = next.fetch_add(1))
        {
            auto& job = jobs[k];
            const auto& picture = pictures[job.index];
            try
            {
                if (job.inBlock.width != 0)
                    job.decodedIntoBlock = decodeIntoBlock(picture, job.inBlock, block->data + job.offset);
                else
                    images[job.index] = decode(picture.data, picture.size);
            }
            catch (...) // out of memory: this picture stays invalid
            {
            }
        }
    };

    std::vector<std::thread> helpers;
    const auto threads = std::min(static_cast<std::size_t>(decodingThreads()), jobs.size());
    for (std::size_t t = 1; t < threads; ++t)
    {
        try
        {
            helpers.emplace_back(work);
        }
        catch (const std::system_error&) // no thread to be had: fewer hands
        {
            break;
        }
    }
    work();
    for (auto& helper : helpers)
        helper.join();

    for (const auto& job : jobs)
    {
        if (! job.decodedIntoBlock)
            continue;
        auto& image = images[job.index];
        image = imageInBlock(block, block->data + job.offset, static_cast<int>(job.inBlock.width),
                             static_cast<int>(job.inBlock.height));
        markAsDecoded(image);
    }
    return images;
}

//==============================================================================
ReadyMemory::ReadyMemory(std::uint32_t width, std::uint32_t height, std::size_t picturesPerBlock)
    : pictureWidth(width),
      pictureHeight(height),
      pictureBytes(std::size_t { width } * height * 4),
      blockPictures(std::max(std::size_t { 1 }, picturesPerBlock))
{
}

ReadyMemory::~ReadyMemory() = default;

void ReadyMemory::keepReady(std::size_t pictures)
{
    while (picturesReady() < pictures)
    {
        PixelBlock::Ptr block = new PixelBlock(pictureBytes * blockPictures);
        if (block->data == nullptr)
            return;
        block->touchEveryPage();
        spares.push_back({ block, 0 });
    }
}

std::size_t ReadyMemory::picturesReady() const noexcept
{
    std::size_t ready = 0;
    for (const auto& spare : spares)
        ready += blockPictures - spare.used;
    return ready;
}

std::size_t ReadyMemory::bytesReady() const noexcept
{
    return picturesReady() * pictureBytes;
}

juce::Image ReadyMemory::decode(const EncodedPicture& picture)
{
    const auto size = blockSizeOf(picture);
    if (spares.empty() || size.width != pictureWidth || size.height != pictureHeight)
        return decodeAll({ picture }).front();

    auto& spare = spares.front();
    auto* pixels = spare.block->data + spare.used * pictureBytes;
    juce::Image image;
    if (decodeIntoBlock(picture, size, pixels))
    {
        image = imageInBlock(spare.block, pixels, static_cast<int>(size.width), static_cast<int>(size.height));
        markAsDecoded(image);
    }
    if (++spare.used == blockPictures)
        spares.erase(spares.begin()); // the images decoded into it keep it alive
    return image;
}
} // namespace zqv::artwork
