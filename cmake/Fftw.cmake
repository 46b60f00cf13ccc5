# FFT engine behind juce::dsp::FFT on Linux: JUCE's own fallback by default.
# TINDERHALL_FFTW=ON links FFTW statically instead (symbols kept local, so a host's
# copy cannot interpose). It is faster, but the plans JUCE makes (estimate,
# unaligned, in place) allocate a buffer inside every transform of 256 points or
# more, on the audio thread; the convolution tests catch that. Only the module
# source holding the FFT engines needs the switch.
option(TINDERHALL_FFTW "Use FFTW (linked statically) for juce::dsp::FFT; allocates while processing" OFF)
if(TINDERHALL_FFTW)
    find_library(TINDERHALL_FFTW3F_ARCHIVE NAMES libfftw3f.a REQUIRED)
    set_property(SOURCE "${TINDERHALL_JUCE_MODULE_DIR}/juce_dsp/juce_dsp.cpp" TARGET_DIRECTORY Tinderhall
                 APPEND PROPERTY COMPILE_DEFINITIONS JUCE_DSP_USE_STATIC_FFTW=1)
    target_link_libraries(Tinderhall PUBLIC "${TINDERHALL_FFTW3F_ARCHIVE}")
    target_link_options(Tinderhall INTERFACE "LINKER:--exclude-libs,libfftw3f.a")
endif()
