// Checks the embedded pictures against what the editor assumes about them: format and
// pixel size, knobs centred in their frames with the pointer where the editor's frame
// choice expects it, and the panel's scales centred on the control positions. The
// positions and selector trims are the editor's own (PanelLayout.h), so pictures left
// stale by an edit of the layout fail here.

#include "editor/PanelLayout.h"

#include <BinaryData.h>
#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

juce::Image load(const std::string& name)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource(name.c_str(), size);
    return data == nullptr ? juce::Image() : juce::ImageFileFormat::loadFrom(data, (size_t) size);
}

std::string frameName(const char* prefix, int number)
{
    return prefix + juce::String(number).paddedLeft('0', 5).toStdString() + "_png";
}

// Signed difference of two angles in degrees, in -180 .. 180.
double angleBetween(double a, double b) { return std::remainder(a - b, 360.0); }

// 0 = 12 o'clock, clockwise, as the editor counts.
double angleOf(double dx, double dy) { return juce::radiansToDegrees(std::atan2(dx, -dy)); }

double luminance(juce::Colour c) { return 0.299 * c.getRed() + 0.587 * c.getGreen() + 0.114 * c.getBlue(); }

// The knob body is opaque; its shadow is not.
struct Body
{
    juce::Point<double> centre;
    double diameter = 0.0;
};

Body opaqueBody(const juce::Image& image)
{
    double sx = 0.0, sy = 0.0, count = 0.0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() >= 250)
            {
                sx += x + 0.5;
                sy += y + 0.5;
                count += 1.0;
            }
    if (count == 0.0)
        return {};
    return { { sx / count, sy / count }, 2.0 * std::sqrt(count / juce::MathConstants<double>::pi) };
}

// The pointer is the only near-white marking on a knob.
double pointerAngle(const juce::Image& image, juce::Point<double> centre)
{
    double sx = 0.0, sy = 0.0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            const int lowest = std::min({ c.getRed(), c.getGreen(), c.getBlue() });
            if (c.getAlpha() >= 250 && lowest >= 180)
            {
                const double w = lowest - 180.0;
                sx += w * (x + 0.5 - centre.x);
                sy += w * (y + 0.5 - centre.y);
            }
        }
    return angleOf(sx, sy);
}
} // namespace

TEST(Artwork, EveryPictureIsAnRgbaPngOfItsSize)
{
    int pictures = 0;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const std::string name = BinaryData::namedResourceList[i];
        if (! endsWith(name, "_png"))
            continue;
        ++pictures;
        int width = 256, height = 256;
        if (name == "panel_png")
            width = 1541, height = 559;
        else if (startsWith(name, "ZQV_Tinderhall_"))
            width = 1200, height = 500;
        else
            ASSERT_TRUE(startsWith(name, "knob_") || startsWith(name, "teal_") || startsWith(name, "selector_")) << name;

        int size = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(BinaryData::getNamedResource(name.c_str(), size));
        ASSERT_GT(size, 33) << name;
        const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
        ASSERT_EQ(std::memcmp(bytes, signature, 8), 0) << name;
        ASSERT_EQ(std::memcmp(bytes + 12, "IHDR", 4), 0) << name;
        EXPECT_EQ(bytes[24], 8) << name << ": bit depth";
        EXPECT_EQ(bytes[25], 6) << name << ": colour type (6 = RGBA)";

        const auto image = load(name);
        ASSERT_TRUE(image.isValid()) << name << " does not decode";
        EXPECT_EQ(image.getWidth(), width) << name;
        EXPECT_EQ(image.getHeight(), height) << name;
    }
    EXPECT_GT(pictures, 0);
}

TEST(Artwork, KnobFramesAreCentredAndPointAtTheirValue)
{
    double worst = 0.0;
    for (const char* strip : { "knob_", "teal_" })
        for (int i = 0; i < 128; ++i)
        {
            const auto image = load(frameName(strip, i));
            ASSERT_TRUE(image.isValid()) << strip << i;
            const auto body = opaqueBody(image);
            EXPECT_NEAR(body.centre.x, 128.0, 1.0) << strip << i;
            EXPECT_NEAR(body.centre.y, 128.0, 1.0) << strip << i;
            EXPECT_NEAR(body.diameter, 206.0, 3.0) << strip << i;

            // The editor picks frame round(128 p) below the middle and round(64 + 126 (p - 0.5))
            // above it, so frame i stands for this position.
            const double p = i <= 64 ? i / 128.0 : 0.5 + (i - 64) / 126.0;
            const double error = angleBetween(pointerAngle(image, body.centre), 210.0 + 300.0 * p);
            EXPECT_NEAR(error, 0.0, 0.5) << strip << i;
            worst = std::max(worst, std::abs(error));
        }
    std::printf("  largest knob pointer error %.3f degrees\n", worst);
}

// The editor turns slot k by a small trim; after it the pointer must sit on the centre
// of position k's sector.
TEST(Artwork, SelectorFramesPointAtTheirPositionOnScreen)
{
    double worst = 0.0;
    for (int k = 0; k < 16; ++k)
    {
        const auto image = load(frameName("selector_", zqv::panel::selectorFrameNumbers[(size_t) k]));
        ASSERT_TRUE(image.isValid()) << k;
        const auto body = opaqueBody(image);
        EXPECT_NEAR(body.centre.x, 128.0, 1.5) << k;
        EXPECT_NEAR(body.centre.y, 128.0, 1.5) << k;
        const double onScreen = pointerAngle(image, body.centre) + zqv::panel::selectorAngleTrims[(size_t) k];
        const double error = angleBetween(onScreen, 210.0 + (k + 0.5) * 22.5);
        EXPECT_NEAR(error, 0.0, 0.5) << k;
        worst = std::max(worst, std::abs(error));
    }
    std::printf("  largest selector pointer error on screen %.3f degrees\n", worst);
}

TEST(Artwork, PanelIsOpaqueAndCloseToTheWindowColour)
{
    const auto panel = load("panel_png");
    ASSERT_TRUE(panel.isValid());
    double r = 0.0, g = 0.0, b = 0.0;
    for (int y = 0; y < panel.getHeight(); ++y)
        for (int x = 0; x < panel.getWidth(); ++x)
        {
            const auto c = panel.getPixelAt(x, y);
            ASSERT_EQ(c.getAlpha(), 255) << x << ", " << y;
            r += c.getRed();
            g += c.getGreen();
            b += c.getBlue();
        }
    const double n = (double) panel.getWidth() * panel.getHeight();
    EXPECT_NEAR(r / n, 0x29, 10.0);
    EXPECT_NEAR(g / n, 0x2B, 10.0);
    EXPECT_NEAR(b / n, 0x2C, 10.0);
}

// The scales round each control must be centred where the editor puts the control,
// with their ticks at the right angles: the knobs' eleven main ticks every 30 degrees
// from 210, the selector's sixteen at the centres of its sectors.
TEST(Artwork, PanelScalesAreCentredOnTheControls)
{
    const auto panel = load("panel_png");
    ASSERT_TRUE(panel.isValid());
    double worst = 0.0;
    for (size_t row = 0; row < zqv::panel::controls.size(); ++row)
    {
        const auto& control = zqv::panel::controls[row];
        const double cx = control.centre.x - zqv::panel::crop.x, cy = control.centre.y - zqv::panel::crop.y;
        const bool selector = control.strip == zqv::panel::Strip::selector;
        for (int t = 0; t < (selector ? 16 : 11); ++t)
        {
            const double angle = juce::degreesToRadians(selector ? 210.0 + (t + 0.5) * 22.5 : 210.0 + 30.0 * t);
            const double ex = cx + 75.5 * std::sin(angle), ey = cy - 75.5 * std::cos(angle);
            double sx = 0.0, sy = 0.0, sw = 0.0;
            for (int y = (int) ey - 9; y <= (int) ey + 9; ++y)
                for (int x = (int) ex - 9; x <= (int) ex + 9; ++x)
                {
                    if (std::hypot(x + 0.5 - ex, y + 0.5 - ey) > 8.0)
                        continue;
                    const double w = std::max(0.0, luminance(panel.getPixelAt(x, y)) - 100.0);
                    sx += w * (x + 0.5);
                    sy += w * (y + 0.5);
                    sw += w;
                }
            ASSERT_GT(sw, 0.0) << "no tick " << t << " round control " << row;
            const double off = std::hypot(sx / sw - ex, sy / sw - ey);
            EXPECT_LT(off, 0.5) << "tick " << t << " of control " << row;
            worst = std::max(worst, off);
        }
    }
    std::printf("  largest scale tick offset %.3f px\n", worst);
}
