// Opens the built VST3 module directly and reads its factory, the way a host's
// scanner does: vendor, classes, categories, versions and class identifiers.
#include <gtest/gtest.h>

#include "Vst3Module.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <cstring>

namespace
{
using namespace Steinberg;

// A four-character code as a 32-bit value, first character most significant.
constexpr uint32 fourCC(const char (&c)[5])
{
    return (uint32(c[0]) << 24) | (uint32(c[1]) << 16) | (uint32(c[2]) << 8) | uint32(c[3]);
}
} // namespace

TEST(Vst3Factory, IdentityAsHostsScanIt)
{
    tinderhall::vst3::Module module(TINDERHALL_VST3_BUNDLE);
    auto* factory = module.factory();
    ASSERT_NE(factory, nullptr) << module.error();

    PFactoryInfo info {};
    ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "Quarrelwood");
    EXPECT_STREQ(info.url, "");
    EXPECT_STREQ(info.email, "");
    EXPECT_EQ(info.flags, 16);

    ASSERT_EQ(factory->countClasses(), 2);

    const TUID factory2Iid = INLINE_UID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
    IPluginFactory2* factory2 = nullptr;
    ASSERT_EQ(factory->queryInterface(factory2Iid, reinterpret_cast<void**>(&factory2)), kResultOk);
    ASSERT_NE(factory2, nullptr);

    const uint32 manufacturer = fourCC("ZQVW");
    const uint32 plugin = fourCC("ZqTh");
    const TUID componentId = INLINE_UID(0xABCDEF01, 0x9182FAEB, manufacturer, plugin);
    const TUID controllerId = INLINE_UID(0xABCDEF01, 0x1234ABCD, manufacturer, plugin);

    struct Expected
    {
        const char* category;
        const char* cid;
    };
    const Expected expected[] = { { "Audio Module Class", reinterpret_cast<const char*>(componentId) },
                                  { "Component Controller Class", reinterpret_cast<const char*>(controllerId) } };

    for (int32 i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        PClassInfo2 c {};
        ASSERT_EQ(factory2->getClassInfo2(i, &c), kResultOk);
        EXPECT_STREQ(c.category, expected[i].category);
        EXPECT_STREQ(c.name, "ZQV Tinderhall");
        EXPECT_EQ(c.cardinality, 0x7FFFFFFF);
        EXPECT_EQ(c.classFlags, 0u);
        EXPECT_STREQ(c.subCategories, "Fx|Reverb");
        EXPECT_STREQ(c.vendor, "Quarrelwood");
        EXPECT_STREQ(c.version, "1.0.0");
        EXPECT_STREQ(c.sdkVersion, "VST 3.7.12");
        EXPECT_EQ(std::memcmp(c.cid, expected[i].cid, sizeof(TUID)), 0);
    }
    factory2->release();
}
