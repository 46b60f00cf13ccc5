# JUCE compiled once with VST3 and LV2 hosting switched on, for the programs that
# load our built bundles as a host does (the host tests and tinderhall-host-info).
add_library(TinderhallHosting STATIC "${CMAKE_CURRENT_LIST_DIR}/HostingStub.cpp")
set(_hosting_definitions
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
target_compile_definitions(TinderhallHosting PUBLIC ${_hosting_definitions})
target_link_libraries(TinderhallHosting
    PRIVATE juce::juce_audio_processors
    PUBLIC juce::juce_recommended_config_flags)
if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    # Debian's JUCE decodes images with the system libpng and libjpeg.
    target_link_libraries(TinderhallHosting PRIVATE juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
get_target_property(_hosting_module_dir juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(TinderhallHosting INTERFACE ${_hosting_module_dir})
foreach(_module juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
                juce_audio_basics juce_audio_processors)
    target_compile_definitions(TinderhallHosting INTERFACE
        $<TARGET_PROPERTY:juce::${_module},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
