// Writes every embedded asset of the plug-in: the sixteen impulse responses, the
// knob, teal and selector filmstrips, the panel and the two product pictures, plus
// docs/panel-preview.png (the panel and controls composited as the window draws them
// at 100 %). Deterministic: the same bytes on every run.
//
//   tinderhall-generate-assets <repository root> [impulses|artwork]

#include "Artwork.h"
#include "ImpulseResponses.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <iostream>

namespace
{
// Leaves a file untouched when its bytes are already right, so an unchanged asset
// does not make the build regenerate the catalogue.
bool writeIfChanged(const juce::File& file, const void* data, size_t size, int& written)
{
    if (file.existsAsFile() && (size_t) file.getSize() == size)
    {
        juce::MemoryBlock existing;
        if (file.loadFileAsData(existing) && std::memcmp(existing.getData(), data, size) == 0)
            return true;
    }
    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithData(data, size))
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return false;
    }
    ++written;
    return true;
}

bool writeImpulses(const juce::File& root, int& written)
{
    const auto folder = root.getChildFile("Resources/impulses");
    std::vector<assetgen::DirectSound> directSounds;
    for (const auto& space : assetgen::spaceDesigns())
    {
        const auto impulse = assetgen::synthesise(space);
        const auto bytes = assetgen::impulseFileBytes(space, impulse);
        if (! writeIfChanged(folder.getChildFile(juce::String(space.stem) + ".wav"), bytes.data(), bytes.size(), written))
            return false;
        directSounds.push_back(impulse.direct);
        std::cout << space.stem << ".wav: " << space.frames << " frames\n";
    }
    // The room measurements read the geometry and the left-out direct sound from here.
    const auto table = assetgen::designTable(directSounds);
    return writeIfChanged(root.getChildFile("tools/room-measures/designs.json"), table.data(), table.size(), written);
}

bool writeArtwork(const juce::File& root, int& written)
{
    for (const auto& picture : assetgen::renderArtwork())
    {
        juce::MemoryOutputStream png;
        if (! assetgen::writeRgbaPng(picture.image, png))
        {
            std::cerr << "cannot encode " << picture.path << "\n";
            return false;
        }
        if (! writeIfChanged(root.getChildFile(picture.path), png.getData(), png.getDataSize(), written))
            return false;
    }
    std::cout << "artwork written\n";
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::cerr << "usage: tinderhall-generate-assets <repository root> [impulses|artwork]\n";
        return 2;
    }
    const juce::String part = argc == 3 ? juce::String(argv[2]) : juce::String();
    if (part.isNotEmpty() && part != "impulses" && part != "artwork")
    {
        std::cerr << "unknown part: " << argv[2] << "\n";
        return 2;
    }

    // Fonts, images and the message machinery; no display is needed.
    juce::ScopedJuceInitialiser_GUI juce;
    const auto root = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(argv[1]));
    if (! root.getChildFile("Resources").isDirectory())
    {
        std::cerr << root.getFullPathName() << " has no Resources folder\n";
        return 1;
    }

    int written = 0;
    if ((part.isEmpty() || part == "impulses") && ! writeImpulses(root, written))
        return 1;
    if ((part.isEmpty() || part == "artwork") && ! writeArtwork(root, written))
        return 1;
    std::cout << written << " files changed\n";
    return 0;
}
