# The plug-in's shared code: our sources by subsystem, JUCE's modules compiled once
# into it. Tests, benchmarks and tools link it and need only the modules' headers
# and definitions, which it passes on.
target_sources(Tinderhall PRIVATE
    Source/dsp/DirtHold.cpp
    Source/dsp/DirtStage.cpp
    Source/dsp/LinkwitzRileyCascade.cpp
    Source/dsp/PreDelay.cpp
    Source/dsp/SilenceTracker.cpp
    Source/editor/ArtworkDecoder.cpp
    Source/editor/ArtworkLookAndFeel.cpp
    Source/editor/PanelAssets.cpp
    Source/editor/PanelControls.cpp
    Source/editor/PixelMemory.cpp
    Source/editor/PluginEditor.cpp
    Source/editor/PngDecoding.cpp
    Source/editor/UserRoomDisplay.cpp
    Source/engine/ConvertedImpulseCache.cpp
    Source/engine/ImpulseCatalogue.cpp
    Source/engine/ImpulsePreparation.cpp
    Source/engine/ImpulseResampler.cpp
    Source/engine/EnginePool.cpp
    Source/engine/MemoryReclaimer.cpp
    Source/engine/BuilderWake.cpp
    Source/engine/HandOver.cpp
    Source/engine/HistoryRing.cpp
    Source/engine/ReverbEngine.cpp
    Source/engine/ReverbEngineBuilder.cpp
    Source/engine/ScheduledConvolution.cpp
    Source/engine/UserImpulseFile.cpp
    Source/engine/UserRoomSource.cpp
    Source/plugin/MessageThreadWait.cpp
    Source/plugin/Parameters.cpp
    Source/plugin/PluginProcessor.cpp
    Source/plugin/ProcessorState.cpp
    Source/plugin/SignalChain.cpp
    Source/plugin/StateValidator.cpp
    Source/plugin/UserImpulseState.cpp
    Source/plugin/UserRoomSlot.cpp
    Source/plugin/UserRoomLoader.cpp)

target_include_directories(Tinderhall PUBLIC Source)

# The user's own impulse-response files may be FLAC: the framework's reader uses
# libFLAC (BSD-3-Clause), the system's on Linux, on Windows the static one
# tools/build-windows-deps.sh builds. macOS reads WAV and AIFF only until a static
# libFLAC is built for it.
if((UNIX AND NOT APPLE) OR MINGW)
    set(TINDERHALL_READS_FLAC 1)
else()
    set(TINDERHALL_READS_FLAC 0)
endif()

target_compile_definitions(Tinderhall
    PUBLIC
        TINDERHALL_READS_FLAC=${TINDERHALL_READS_FLAC}
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_USE_FLAC=${TINDERHALL_READS_FLAC}
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1)

# Band-limited conversion of the impulse responses to the host's rate (BSD-2-Clause).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
if(TINDERHALL_READS_FLAC)
    pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
    target_link_libraries(Tinderhall PRIVATE PkgConfig::FLAC)
    # A static libFLAC on Windows: its headers otherwise declare every call imported
    # from a DLL.
    if(WIN32)
        target_compile_definitions(Tinderhall PRIVATE FLAC__NO_DLL)
    endif()
endif()

target_link_libraries(Tinderhall
    PRIVATE
        PkgConfig::SAMPLERATE
        TinderhallResources
        juce::juce_audio_utils
        juce::juce_dsp
    PUBLIC
        TinderhallConvolution
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags)

tinderhall_export_juce_usage(Tinderhall
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_formats juce_audio_processors juce_audio_devices
    juce_audio_utils juce_dsp juce_audio_plugin_client)

# The same arithmetic on every platform. GCC for ARM and Apple's clang fuse a * b + c
# into one rounding unless told not to, x86-64 builds cannot: the framework's value
# conversions then differ in the last place, and a saved -6 dB came back as
# -5.9999996 dB on arm64. Kernels that want fused multiply-adds ask for them.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(Tinderhall PUBLIC -ffp-contract=off)
endif()

if(TINDERHALL_LTO)
    target_link_libraries(Tinderhall PUBLIC juce::juce_recommended_lto_flags)
endif()

# The sanitizer trees run engine, state and signal-chain tests, which link the
# modules behind the window and the app but hardly run them. Unoptimised (still
# instrumented) those compile two to three times faster.
if(TINDERHALL_UNOPTIMISED_UI_MODULES)
    foreach(_module juce_graphics juce_gui_basics juce_gui_extra juce_audio_devices juce_audio_utils)
        set_property(SOURCE "${TINDERHALL_JUCE_MODULE_DIR}/${_module}/${_module}.cpp" TARGET_DIRECTORY Tinderhall
                     APPEND PROPERTY COMPILE_OPTIONS -O0)
    endforeach()
endif()

# Two habits of the framework's file readers that C++17 leaves undefined and every
# compiler does as C++20 defines it, met by every FLAC file and by a WAV header that
# claims hundreds of channels: its FLAC reader left-aligns negative samples with a
# left shift, and its WAV reader makes channel types past the last named one. The
# sanitized trees let those two checks pass in those two modules, so the fuzzer
# can read files beyond them.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    set_property(SOURCE "${TINDERHALL_JUCE_MODULE_DIR}/juce_audio_formats/juce_audio_formats.cpp" TARGET_DIRECTORY Tinderhall
                 APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=shift-base)
    set_property(SOURCE "${TINDERHALL_JUCE_MODULE_DIR}/juce_audio_basics/juce_audio_basics.cpp" TARGET_DIRECTORY Tinderhall
                 APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=enum)
endif()

# The hold's approximation is measured against the library to a bound its exactness
# relies on: no contraction into fused multiply-adds, so every platform computes the
# very values that were measured.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set_property(SOURCE Source/dsp/DirtHold.cpp TARGET_DIRECTORY Tinderhall
                 APPEND PROPERTY COMPILE_OPTIONS -ffp-contract=off)
endif()
