#include "PngFile.h"

#include <png.h>

#include <cstdio>
#include <stdexcept>

namespace tinderhall::host
{
void writePng(const std::string& path, const Pixels& pixels)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    volatile bool written = false;
    // libpng reports its errors by jumping back here.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0)
    {
        png_init_io(png, file);
        png_set_IHDR(png, info, png_uint_32(pixels.width), png_uint_32(pixels.height), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < pixels.height; ++y)
            png_write_row(png, pixels.rgb.data() + size_t(y) * size_t(pixels.width) * 3);
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    const bool closed = std::fclose(file) == 0;
    if (! written || ! closed)
        throw std::runtime_error("cannot write " + path);
}
} // namespace tinderhall::host
