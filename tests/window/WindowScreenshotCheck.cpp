// Looks for the plug-in window in a screenshot: renders the editor as it opens with
// default settings, finds that picture on the screen and checks that it really is
// there, pixel for pixel. Writes the matched part of the screen to a PNG. Given a saved
// block, the editor is rendered for a processor that loaded it, as the app should have.
//
//   WindowScreenshotCheck <screenshot.png> <window-out.png> [saved-block]
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
bool close(juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance
        && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// Every pixel is read once into plain arrays; Image::getPixelAt is too slow for a search.
struct Pixels
{
    explicit Pixels(const juce::Image& image) : width(image.getWidth()),
                                                height(image.getHeight())
    {
        colours.reserve(static_cast<size_t>(width * height));
        const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                colours.push_back(data.getPixelColour(x, y));
    }
    juce::Colour at(int x, int y) const { return colours[static_cast<size_t>(y * width + x)]; }

    int width, height;
    std::vector<juce::Colour> colours;
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
    {
        std::fprintf(stderr, "usage: %s <screenshot.png> <window-out.png> [saved-block]\n", argv[0]);
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;

    const auto screenImage = juce::ImageFileFormat::loadFrom(juce::File(argv[1]));
    if (! screenImage.isValid())
    {
        std::fprintf(stderr, "cannot read the screenshot %s\n", argv[1]);
        return 1;
    }

    juce::Image reference;
    {
        PluginProcessor processor;
        if (argc == 4)
        {
            juce::MemoryBlock block;
            if (! juce::File(argv[3]).loadFileAsData(block) || block.isEmpty())
            {
                std::fprintf(stderr, "cannot read the saved block %s\n", argv[3]);
                return 1;
            }
            processor.setStateInformation(block.getData(), (int) block.getSize());
        }
        PluginEditor editor(processor);
        reference = editor.createComponentSnapshot(editor.getLocalBounds());
    }

    const Pixels screen(screenImage), expected(reference);
    if (screen.width < expected.width || screen.height < expected.height)
    {
        std::fprintf(stderr, "screen %dx%d is smaller than the window %dx%d\n", screen.width, screen.height,
                     expected.width, expected.height);
        return 1;
    }

    // A coarse grid of probes rules out most positions before a full comparison.
    std::vector<juce::Point<int>> probes;
    for (int y = 1; y < expected.height; y += expected.height / 8)
        for (int x = 1; x < expected.width; x += expected.width / 16)
            probes.push_back({ x, y });

    constexpr int tolerance = 3;
    double bestFraction = 0.0;
    juce::Point<int> bestAt;
    for (int oy = 0; oy + expected.height <= screen.height; ++oy)
        for (int ox = 0; ox + expected.width <= screen.width; ++ox)
        {
            int probeMisses = 0;
            for (auto p : probes)
                if (! close(screen.at(ox + p.x, oy + p.y), expected.at(p.x, p.y), tolerance) && ++probeMisses > 2)
                    break;
            if (probeMisses > 2)
                continue;

            long matching = 0;
            for (int y = 0; y < expected.height; ++y)
                for (int x = 0; x < expected.width; ++x)
                    matching += close(screen.at(ox + x, oy + y), expected.at(x, y), tolerance) ? 1 : 0;
            const auto fraction = static_cast<double>(matching) / (expected.width * expected.height);
            if (fraction > bestFraction)
            {
                bestFraction = fraction;
                bestAt = { ox, oy };
            }
        }

    std::printf("window %dx%d best match at (%d, %d): %.4f of its pixels\n", expected.width, expected.height,
                bestAt.x, bestAt.y, bestFraction);
    if (bestFraction < 0.99)
    {
        std::fprintf(stderr, "the panel as the editor draws it is not on the screen\n");
        return 1;
    }

    const auto window = screenImage.getClippedImage({ bestAt.x, bestAt.y, expected.width, expected.height });
    const juce::File out(argv[2]);
    out.deleteFile();
    juce::FileOutputStream stream(out);
    if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream(window, stream))
    {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
