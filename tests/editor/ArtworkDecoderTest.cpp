#include "editor/ArtworkDecoder.h"

#include "BinaryData.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using zqv::artwork::EncodedPicture;
using Bytes = std::vector<std::uint8_t>;

juce::Image frameworkDecode(const Bytes& png)
{
    return juce::ImageFileFormat::loadFrom(png.data(), png.size());
}

// Same format, size, pixel bytes and loader properties.
::testing::AssertionResult sameImage(const juce::Image& expected, const juce::Image& actual)
{
    if (expected.isValid() != actual.isValid())
        return ::testing::AssertionFailure() << "valid " << expected.isValid() << " vs " << actual.isValid();
    if (! expected.isValid())
        return ::testing::AssertionSuccess();
    if (expected.getFormat() != actual.getFormat() || expected.getBounds() != actual.getBounds())
        return ::testing::AssertionFailure() << "format or size differs";
    if (expected.getProperties()->getWithDefault("originalImageHadAlpha", -1)
        != actual.getProperties()->getWithDefault("originalImageHadAlpha", -1))
        return ::testing::AssertionFailure() << "originalImageHadAlpha differs";

    const juce::Image::BitmapData a(expected, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData b(actual, juce::Image::BitmapData::readOnly);
    const auto rowBytes = static_cast<size_t>(a.width * a.pixelStride);
    for (int y = 0; y < a.height; ++y)
        if (std::memcmp(a.getLinePointer(y), b.getLinePointer(y), rowBytes) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    return ::testing::AssertionSuccess();
}

void appendToBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto& out = *static_cast<Bytes*>(png_get_io_ptr(png));
    out.insert(out.end(), data, data + length);
}

bool encodeRows(png_structp png, png_infop info, Bytes* out, int width, int height, int colourType, int bitDepth,
                int interlace, const std::uint8_t* rows, size_t rowBytes)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_set_write_fn(png, out, appendToBytes, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth, colourType,
                 interlace, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
    {
        png_color palette[256];
        png_byte alphas[256];
        for (int i = 0; i < 256; ++i)
        {
            palette[i] = { static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7) };
            alphas[i] = static_cast<png_byte>(i);
        }
        png_set_PLTE(png, info, palette, 256);
        png_set_tRNS(png, info, alphas, 256, nullptr);
    }
    png_write_info(png, info);
    if (bitDepth == 16)
        png_set_swap(png); // the rows below are little-endian 16-bit samples
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y)
            png_write_row(png, rows + static_cast<size_t>(y) * rowBytes);
    png_write_end(png, info);
    return true;
}

// A PNG of the given kind whose samples run through every value: x along each
// row, y (as alpha where there is one) down the picture.
Bytes makePng(int colourType, int bitDepth, int interlace, int width = 256, int height = 256)
{
    const int channels = colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
        : colourType == PNG_COLOR_TYPE_RGB                      ? 3
        : colourType == PNG_COLOR_TYPE_GRAY_ALPHA               ? 2
                                                                : 1;
    const int sampleBytes = bitDepth / 8;
    const auto rowBytes = static_cast<size_t>(width * channels * sampleBytes);
    std::vector<std::uint8_t> rows(rowBytes * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const std::uint8_t values[4] = { static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - x),
                                             static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y) };
            for (int c = 0; c < channels; ++c)
            {
                // The last channel is alpha where the format has one.
                const bool isAlpha = c == channels - 1 && (channels == 4 || channels == 2);
                const auto v = isAlpha ? values[3] : values[c];
                auto* sample = &rows[static_cast<size_t>(y) * rowBytes + static_cast<size_t>((x * channels + c) * sampleBytes)];
                for (int b = 0; b < sampleBytes; ++b)
                    sample[b] = static_cast<std::uint8_t>(v ^ (b * 0x5a));
            }
        }

    Bytes out;
    auto png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    auto info = png_create_info_struct(png);
    const bool ok = encodeRows(png, info, &out, width, height, colourType, bitDepth, interlace, rows.data(), rowBytes);
    png_destroy_write_struct(&png, &info);
    return ok ? out : Bytes();
}

EncodedPicture pictureOf(const Bytes& bytes)
{
    return { bytes.data(), bytes.size() };
}

// Every picture the catalogue holds.
std::vector<std::pair<std::string, EncodedPicture>> cataloguePictures()
{
    std::vector<std::pair<std::string, EncodedPicture>> pictures;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const std::string name = BinaryData::namedResourceList[i];
        if (name.size() < 4 || name.compare(name.size() - 4, 4, "_png") != 0)
            continue;
        int size = 0;
        const auto* data = BinaryData::getNamedResource(name.c_str(), size);
        pictures.push_back({ name, { data, static_cast<size_t>(size) } });
    }
    return pictures;
}

//==============================================================================
TEST(ArtworkDecoder, EveryCataloguePictureDecodesToTheFrameworksPixels)
{
    const auto catalogue = cataloguePictures();
    ASSERT_GE(catalogue.size(), 273u);

    std::vector<EncodedPicture> pictures;
    for (const auto& entry : catalogue)
        pictures.push_back(entry.second);
    const auto images = zqv::artwork::decodeAll(pictures);
    ASSERT_EQ(images.size(), pictures.size());

    for (size_t i = 0; i < catalogue.size(); ++i)
    {
        SCOPED_TRACE(catalogue[i].first);
        const auto& picture = catalogue[i].second;
        const auto expected = juce::ImageFileFormat::loadFrom(picture.data, picture.size);
        ASSERT_TRUE(expected.isValid());
        EXPECT_TRUE(sameImage(expected, images[i]));
        EXPECT_TRUE(sameImage(expected, zqv::artwork::decode(picture.data, picture.size)));
    }
}

TEST(ArtworkDecoder, EveryKindOfPngDecodesAsTheFrameworkDecodesIt)
{
    // 8-bit RGBA takes our own path (every alpha against every colour value); the
    // others go through the framework's loader.
    struct Case
    {
        const char* name;
        int colourType, bitDepth, interlace;
    };
    const Case cases[] = {
        { "RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE },
        { "RGBA 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_ADAM7 },
        { "RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE },
        { "RGB 8", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE },
        { "grey 8", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE },
        { "grey and alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE },
        { "palette with alpha", PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE },
    };

    std::vector<Bytes> files;
    for (const auto& c : cases)
    {
        files.push_back(makePng(c.colourType, c.bitDepth, c.interlace));
        ASSERT_FALSE(files.back().empty()) << c.name;
    }
    std::vector<EncodedPicture> pictures;
    for (const auto& file : files)
        pictures.push_back(pictureOf(file));
    const auto images = zqv::artwork::decodeAll(pictures);

    for (size_t i = 0; i < files.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        const auto expected = frameworkDecode(files[i]);
        ASSERT_TRUE(expected.isValid());
        EXPECT_TRUE(sameImage(expected, zqv::artwork::decode(files[i].data(), files[i].size())));
        EXPECT_TRUE(sameImage(expected, images[i]));
    }
}

TEST(ArtworkDecoder, DamagedOrMissingPicturesAreInvalidImages)
{
    const auto good = makePng(PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 64, 64);
    ASSERT_GT(good.size(), 200u);

    auto truncated = [&](size_t n)
    { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto flipped = [&](size_t at)
    {
        auto bytes = good;
        bytes[at] ^= 0x40;
        return bytes;
    };

    struct Case
    {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        { "empty", {} },
        { "part of the signature", truncated(5) },
        { "signature only", truncated(8) },
        { "signature damaged", [&]
          { auto b = good; b[5] ^= 0x01; return b; }() },
        { "header only", truncated(33) },
        { "cut inside the pixel data", truncated(good.size() / 2) },
        { "cut before the end chunk", truncated(good.size() - 12) },
        { "pixel data damaged (chunk checksum)", flipped(good.size() / 2) },
        { "width of zero", [&]
          { auto b = good; b[16] = b[17] = b[18] = b[19] = 0; return b; }() },
        { "not a picture", Bytes(300, 0x41) },
    };

    std::vector<EncodedPicture> pictures { { nullptr, 0 } };
    for (const auto& c : cases)
        pictures.push_back(pictureOf(c.bytes));
    pictures.push_back(pictureOf(good));
    const auto images = zqv::artwork::decodeAll(pictures);
    ASSERT_EQ(images.size(), pictures.size());

    EXPECT_FALSE(images.front().isValid()) << "missing";
    EXPECT_FALSE(zqv::artwork::decode(nullptr, 0).isValid());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(images[i + 1].isValid());
        EXPECT_FALSE(zqv::artwork::decode(cases[i].bytes.data(), cases[i].bytes.size()).isValid());
    }
    // A damaged neighbour costs the good picture nothing.
    EXPECT_TRUE(sameImage(frameworkDecode(good), images.back()));
}

TEST(ArtworkDecoder, ImagesKeepTheirSharedPixelsAliveAndBehaveAsSoftwareImages)
{
    const auto a = makePng(PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 40, 30);
    const auto b = makePng(PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 17, 9);
    const auto rgb = makePng(PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 8, 8);

    juce::Image kept;
    {
        const auto images = zqv::artwork::decodeAll({ pictureOf(a), pictureOf(rgb), pictureOf(b) });
        // The RGBA pictures share one block, in order; the RGB one is the framework's own.
        const juce::Image::BitmapData first(images[0], juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData third(images[2], juce::Image::BitmapData::readOnly);
        EXPECT_EQ(third.data, first.data + 40 * 30 * 4);
        EXPECT_EQ(images[1].getFormat(), juce::Image::RGB);
        kept = images[2];
    }
    // The other images are gone; the block stays while one of its images lives.
    EXPECT_TRUE(sameImage(frameworkDecode(b), kept));

    // A copy is an ordinary software image with the same pixels; drawing on it leaves
    // the decoded picture alone.
    auto copy = kept.createCopy();
    EXPECT_TRUE(sameImage(kept, copy));
    EXPECT_EQ(copy.getPixelData()->createType()->getTypeID(), juce::SoftwareImageType().getTypeID());
    {
        juce::Graphics g(copy);
        g.fillAll(juce::Colours::red);
    }
    EXPECT_EQ(copy.getPixelAt(3, 3), juce::Colours::red);
    EXPECT_TRUE(sameImage(frameworkDecode(b), kept));

    // The decoded image itself can be drawn on and drawn from like any other.
    auto target = juce::Image(juce::Image::ARGB, 17, 9, true);
    {
        juce::Graphics g(target);
        g.drawImageAt(kept, 0, 0);
    }
    auto reference = juce::Image(juce::Image::ARGB, 17, 9, true);
    {
        juce::Graphics g(reference);
        g.drawImageAt(frameworkDecode(b), 0, 0);
    }
    EXPECT_TRUE(sameImage(reference, target));
    {
        juce::Graphics g(kept);
        g.fillAll(juce::Colours::blue);
    }
    EXPECT_EQ(kept.getPixelAt(16, 8), juce::Colours::blue);
}
} // namespace

// Pictures decoded one at a time into memory made ready: the framework's pixels
// whether memory was ready or not, and whatever the picture (a damaged one is an
// invalid image); only an 8-bit RGBA picture of the memory's size takes a ready
// place, and its block outlives the memory keeper while one of its images lives.
TEST(ArtworkDecoder, ReadyMemoryDecodesAsTheFrameworkDoes)
{
    const auto fits = makePng(PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 24, 16);
    const auto otherSize = makePng(PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 16, 24);
    const auto rgb = makePng(PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 24, 16);
    auto damaged = fits;
    damaged[damaged.size() / 2] ^= 0x40;

    struct Case
    {
        const char* name;
        const Bytes& bytes;
        bool takesAPlace;
    };
    const Case cases[] = {
        { "of its size", fits, true },
        { "of another size", otherSize, false },
        { "without alpha", rgb, false },
        { "damaged", damaged, true },
    };

    juce::Image kept;
    {
        zqv::artwork::ReadyMemory memory(24, 16, 3);
        EXPECT_EQ(memory.picturesReady(), 0u);
        EXPECT_TRUE(sameImage(frameworkDecode(fits), memory.decode(pictureOf(fits)))) << "nothing ready";

        memory.keepReady(2);
        EXPECT_EQ(memory.picturesReady(), 3u); // one block of three
        EXPECT_EQ(memory.bytesReady(), 3u * 24u * 16u * 4u);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const auto before = memory.picturesReady();
            const auto image = memory.decode(pictureOf(c.bytes));
            // The framework's loader would crash on the damaged picture.
            EXPECT_TRUE(sameImage(&c.bytes == &damaged ? juce::Image() : frameworkDecode(c.bytes), image));
            EXPECT_EQ(before - memory.picturesReady(), c.takesAPlace ? 1u : 0u);
            if (c.takesAPlace && image.isValid())
                kept = image;
        }
        EXPECT_EQ(memory.picturesReady(), 1u);
        memory.keepReady(2); // a second block joins the rest of the first
        EXPECT_EQ(memory.picturesReady(), 4u);
    }
    EXPECT_TRUE(sameImage(frameworkDecode(fits), kept));
}
