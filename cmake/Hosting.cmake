# JUCE compiled a second time, with VST3 and LV2 hosting switched on, for the tests
# that load our built bundles as a host does. Only the test build needs it.
add_library(TinderhallHosting STATIC "${CMAKE_CURRENT_LIST_DIR}/HostingStub.cpp")
target_compile_definitions(TinderhallHosting PUBLIC
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1)
# Unoptimised: the hosts' own work is small beside the plug-in's, which is the built
# bundle, and the copy compiles in half the time.
target_compile_options(TinderhallHosting PRIVATE -O0)
target_link_libraries(TinderhallHosting PRIVATE juce::juce_audio_processors)
if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    # Debian's JUCE decodes images with the system libpng and libjpeg.
    target_link_libraries(TinderhallHosting PRIVATE juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
tinderhall_export_juce_usage(TinderhallHosting
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
    juce_audio_basics juce_audio_processors)
