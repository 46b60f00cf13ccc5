#include "editor/PanelLayout.h"
#include "engine/ImpulseCatalogue.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
const char* const irResourceNames[16] = { "gate1_wav", "gate2_wav", "large1_wav", "large2_wav",
                                          "large3_wav", "large4_wav", "medium1_wav", "medium2_wav",
                                          "medium3_wav", "medium4_wav", "medium5_wav", "medium6_wav",
                                          "small1_wav", "small2_wav", "small3_wav", "small4_wav" };

const int irFrames[16] = { 15789, 27399, 67783, 74512, 87921, 178690, 35157, 37432,
                           48584, 72426, 54597, 64664, 16741, 36268, 38639, 47560 };

std::string padded(int i)
{
    auto s = std::to_string(i);
    return std::string(5 - s.size(), '0') + s;
}

// The catalogue order: IRs, two product pictures, teal, selector, panel, knob.
std::vector<std::string> expectedNames()
{
    std::vector<std::string> names(std::begin(irResourceNames), std::end(irResourceNames));
    names.push_back("ZQV_Tinderhall_FINAL_png");
    names.push_back("ZQV_Tinderhall_GUI_png");
    for (int i = 0; i < 128; ++i)
        names.push_back("teal_" + padded(i) + "_png");
    for (int f : zqv::panel::selectorFrameNumbers)
        names.push_back("selector_" + padded(f) + "_png");
    names.push_back("panel_png");
    for (int i = 0; i < 128; ++i)
        names.push_back("knob_" + padded(i) + "_png");
    return names;
}

std::string sourcePathFor(const std::string& originalName)
{
    const std::string root = TINDERHALL_RESOURCE_DIR;
    if (originalName.size() > 4 && originalName.substr(originalName.size() - 4) == ".wav")
        return root + "/impulses/" + originalName;
    for (const char* strip : { "knob", "teal", "selector" })
        if (originalName.rfind(std::string(strip) + "_", 0) == 0)
            return root + "/artwork/" + strip + "/" + originalName;
    return root + "/artwork/" + originalName;
}

std::vector<char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
} // namespace

TEST(Resources, CatalogueNamesInOrder)
{
    const auto names = expectedNames();
    ASSERT_EQ(names.size(), 291u);
    ASSERT_EQ(BinaryData::namedResourceListSize, 291);
    for (int i = 0; i < 291; ++i)
        EXPECT_EQ(names[(size_t) i], BinaryData::namedResourceList[i]) << i;
}

TEST(Resources, EveryResourceHoldsItsFileBytes)
{
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const char* name = BinaryData::namedResourceList[i];
        const char* original = BinaryData::getNamedResourceOriginalFilename(name);
        ASSERT_NE(original, nullptr) << name;
        EXPECT_STREQ(original, BinaryData::originalFilenames[i]);

        int size = -1;
        const char* data = BinaryData::getNamedResource(name, size);
        ASSERT_NE(data, nullptr) << name;
        const auto file = readFile(sourcePathFor(original));
        ASSERT_EQ((size_t) size, file.size()) << name;
        EXPECT_EQ(std::memcmp(data, file.data(), file.size()), 0) << name;
    }
}

TEST(Resources, LookupEdgeCases)
{
    int size = 123;
    EXPECT_EQ(BinaryData::getNamedResource(nullptr, size), nullptr);
    EXPECT_EQ(size, 0);
    size = 123;
    EXPECT_EQ(BinaryData::getNamedResource("", size), nullptr);
    EXPECT_EQ(size, 0);
    size = 123;
    EXPECT_EQ(BinaryData::getNamedResource("selector_00088_png", size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_NE(BinaryData::getNamedResource("selector_00087_png", size), nullptr);
    EXPECT_GT(size, 0);
    EXPECT_NE(BinaryData::getNamedResource("panel_png", size), nullptr);
    EXPECT_EQ(size, BinaryData::panel_pngSize);

    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("ZQV_Tinderhall_GUI_png"), "ZQV Tinderhall GUI.png");
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("ZQV_Tinderhall_FINAL_png"), "ZQV Tinderhall FINAL.png");
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("teal_00042_png"), "teal_00042.png");
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("selector_00087_png"), "selector_00087.png");
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("gate1_wav"), "gate1.wav");
    EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename("nothing_png"), nullptr);
}

TEST(Resources, ReaderForEveryImpulseResponse)
{
    for (int i = 0; i < 16; ++i)
    {
        auto reader = zqv::readerFor(i);
        ASSERT_NE(reader, nullptr) << i;
        EXPECT_EQ(reader->numChannels, 2u);
        EXPECT_EQ(reader->sampleRate, 48000.0);
        EXPECT_EQ(reader->bitsPerSample, 24u);
        EXPECT_FALSE(reader->usesFloatingPointData);
        EXPECT_EQ(reader->lengthInSamples, irFrames[i]) << irResourceNames[i];

        int size = 0;
        BinaryData::getNamedResource(irResourceNames[i], size);
        EXPECT_EQ(size, 654 + irFrames[i] * 6) << irResourceNames[i]; // RIFF + fmt + bext + data headers
    }
}

TEST(Resources, MaxTailSeconds)
{
    EXPECT_NEAR(zqv::maxTailSeconds(), 178690.0 / 48000.0 + 2.0, 1e-12);
}
