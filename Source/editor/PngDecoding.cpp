#include "editor/PngDecoding.h"

#include <cstring>

// Where the framework itself decodes PNGs with the system's libpng, we use that same
// library directly: rows go straight into the image and are premultiplied while still
// in cache, instead of through a temporary copy and a cleared image. Errors end in an
// invalid image; the framework's own error handler crashes on a damaged file.
#if ! JUCE_INCLUDE_PNGLIB_CODE && JUCE_LITTLE_ENDIAN && __has_include(<png.h>)
#include <csetjmp>
#include <png.h>
#define TINDERHALL_READS_PNG_DIRECTLY 1
#else
#define TINDERHALL_READS_PNG_DIRECTLY 0
#endif

namespace zqv::artwork
{
namespace
{
// Larger pictures are refused rather than trusting a damaged header with the size
// of an allocation.
constexpr std::uint32_t largestSide = 16384;

[[maybe_unused]] std::uint32_t bigEndian32(const std::uint8_t* p) noexcept
{
    return (std::uint32_t { p[0] } << 24) | (std::uint32_t { p[1] } << 16) | (std::uint32_t { p[2] } << 8) | p[3];
}
} // namespace

// Whatever the framework's loader would take for a PNG (it looks at bytes 1 to 3) is
// ours; libpng checks the rest of the signature.
bool isPng(const EncodedPicture& picture) noexcept
{
    return picture.data != nullptr && picture.size >= 4
        && std::memcmp(static_cast<const char*>(picture.data) + 1, "PNG", 3) == 0;
}

BlockSize blockSizeOf(const EncodedPicture& picture) noexcept
{
#if TINDERHALL_READS_PNG_DIRECTLY
    static constexpr std::uint8_t signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    const auto* bytes = static_cast<const std::uint8_t*>(picture.data);
    if (bytes == nullptr || picture.size < 33 || std::memcmp(bytes, signature, 8) != 0
        || bigEndian32(bytes + 8) != 13 || std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return {};

    const auto width = bigEndian32(bytes + 16);
    const auto height = bigEndian32(bytes + 20);
    const auto bitDepth = bytes[24], colourType = bytes[25], interlace = bytes[28];
    if (width == 0 || height == 0 || width > largestSide || height > largestSide
        || bitDepth != 8 || colourType != 6 || interlace != 0)
        return {};
    return { width, height };
#else
    juce::ignoreUnused(picture);
    return {};
#endif
}

void markAsDecoded(juce::Image& image)
{
    image.getProperties()->set("originalImageHadAlpha", image.hasAlphaChannel());
}

#if TINDERHALL_READS_PNG_DIRECTLY
namespace
{
struct MemoryReader
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

void readBytes(png_structp png, png_bytep out, png_size_t length)
{
    auto& reader = *static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader.size - reader.position)
        png_error(png, "truncated");
    std::memcpy(out, reader.data + reader.position, length);
    reader.position += length;
}

// Quiet: the plug-in logs nothing. A failed picture is simply an invalid image.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// The framework's premultiplication, (c * a + 127) >> 8, with opaque pixels kept as they are.
void premultiplyRow(std::uint8_t* pixel, std::uint32_t width) noexcept
{
    for (std::uint32_t i = 0; i < width; ++i, pixel += 4)
    {
        const unsigned alpha = pixel[3];
        if (alpha == 255)
            continue;
        pixel[0] = static_cast<std::uint8_t>((pixel[0] * alpha + 0x7f) >> 8);
        pixel[1] = static_cast<std::uint8_t>((pixel[1] * alpha + 0x7f) >> 8);
        pixel[2] = static_cast<std::uint8_t>((pixel[2] * alpha + 0x7f) >> 8);
    }
}

// What a PNG becomes: rows of 8-bit BGR, or of premultiplied BGRA where it has any
// transparency; the framework's RGB and ARGB pixels as they lie in memory here.
struct Layout
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool hasAlpha = false;
    int passes = 1;

    int pixelBytes() const noexcept { return hasAlpha ? 4 : 3; }
};

// libpng reports errors by longjmp, so the two reading steps below hold nothing
// that needs a destructor.
bool readLayout(png_structp png, png_infop info, MemoryReader* reader, Layout* layout)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;

    png_set_read_fn(png, reader, readBytes);
#if defined(PNG_SET_OPTION_SUPPORTED) && defined(PNG_IGNORE_ADLER32)
    // Every chunk's checksum still guards the bytes; the compressed stream's own
    // checksum over the inflated pixels would cost about a tenth of the decoding.
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0 || width > largestSide || height > largestSide)
        return false;

    // The framework loader's conversions: 8 bits a sample, colour, transparency as alpha.
    if (bitDepth == 16)
        png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE || bitDepth < 8)
        png_set_expand(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0)
        png_set_expand(png);

    png_bytep transparentEntries = nullptr;
    int transparentCount = 0;
    png_color_16p transparentColour = nullptr;
    png_get_tRNS(png, info, &transparentEntries, &transparentCount, &transparentColour);

    png_set_bgr(png);
    layout->width = width;
    layout->height = height;
    layout->hasAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || transparentCount != 0;
    layout->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == std::size_t { width } * static_cast<std::size_t>(layout->pixelBytes());
}

bool readPixels(png_structp png, png_infop info, const Layout* layout, std::uint8_t* pixels, std::size_t lineStride)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;

    const bool premultiplyEachRow = layout->hasAlpha && layout->passes == 1;
    for (int pass = 0; pass < layout->passes; ++pass)
        for (std::uint32_t y = 0; y < layout->height; ++y)
        {
            auto* row = pixels + y * lineStride;
            png_read_row(png, row, nullptr);
            if (premultiplyEachRow)
                premultiplyRow(row, layout->width); // while the row is still in cache
        }

    if (layout->hasAlpha && ! premultiplyEachRow)
        for (std::uint32_t y = 0; y < layout->height; ++y)
            premultiplyRow(pixels + y * lineStride, layout->width);

    png_read_end(png, info);
    return true;
}

class PngReader
{
public:
    explicit PngReader(const EncodedPicture& picture)
        : reader { static_cast<const std::uint8_t*>(picture.data), picture.size, 0 }
    {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
        if (png != nullptr)
            info = png_create_info_struct(png);
    }

    ~PngReader()
    {
        if (png != nullptr)
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }

    bool readLayout() { return info != nullptr && artwork::readLayout(png, info, &reader, &layout); }

    bool readPixels(std::uint8_t* pixels, std::size_t lineStride)
    {
        return artwork::readPixels(png, info, &layout, pixels, lineStride);
    }

    Layout layout;

private:
    MemoryReader reader;
    png_structp png = nullptr;
    png_infop info = nullptr;

    JUCE_DECLARE_NON_COPYABLE(PngReader)
};
} // namespace

juce::Image decodePng(const EncodedPicture& picture)
{
    PngReader png(picture);
    if (! png.readLayout())
        return {};

    const auto& layout = png.layout;
    juce::Image image(layout.hasAlpha ? juce::Image::ARGB : juce::Image::RGB, static_cast<int>(layout.width),
                      static_cast<int>(layout.height), false);
    bool ok = false;
    {
        const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
        ok = pixels.data != nullptr && pixels.pixelStride == layout.pixelBytes()
            && png.readPixels(pixels.data, static_cast<std::size_t>(pixels.lineStride));
    }
    if (! ok)
        return {};
    markAsDecoded(image);
    return image;
}

bool decodeIntoBlock(const EncodedPicture& picture, BlockSize size, std::uint8_t* pixels)
{
    PngReader png(picture);
    return png.readLayout() && png.layout.width == size.width && png.layout.height == size.height
        && png.layout.hasAlpha && png.readPixels(pixels, std::size_t { size.width } * 4);
}
#else
juce::Image decodePng(const EncodedPicture& picture)
{
    return juce::ImageFileFormat::loadFrom(picture.data, picture.size);
}

bool decodeIntoBlock(const EncodedPicture&, BlockSize, std::uint8_t*)
{
    return false;
}
#endif
} // namespace zqv::artwork
