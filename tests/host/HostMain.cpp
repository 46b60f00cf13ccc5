#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    // JUCE's LV2 hosting always searches ~/.lv2, and lilv keeps the first copy of a
    // plug-in it finds: an installed bundle would shadow the one under test. An empty
    // home directory for this process keeps the search to the build.
    char home[] = "/tmp/tinderhall-host-home-XXXXXX";
    const bool ownHome = mkdtemp(home) != nullptr && setenv("HOME", home, 1) == 0;

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    if (ownHome)
        juce::File(home).deleteRecursively();
    return result;
}
