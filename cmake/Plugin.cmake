# The plug-in's identity and formats. AU is ignored by JUCE where the platform has
# no AudioUnit support, so one list serves macOS (AU + VST3), Windows (VST3) and
# Linux (VST3, LV2, Standalone).
set(TINDERHALL_FORMATS VST3 AU Standalone)
if(UNIX AND NOT APPLE)
    list(APPEND TINDERHALL_FORMATS LV2)
endif()

set(TINDERHALL_LV2_URI "urn:quarrelwood:zqv-tinderhall")

juce_add_plugin(Tinderhall
    PRODUCT_NAME "ZQV Tinderhall"
    COMPANY_NAME "Quarrelwood"
    COMPANY_WEBSITE ""
    COMPANY_EMAIL ""
    COMPANY_COPYRIGHT "Copyright (c) 2026 Quarrelwood. All rights reserved."
    BUNDLE_ID "com.quarrelwood.zqvtinderhall"
    VERSION 1.0.0
    PLUGIN_MANUFACTURER_CODE ZQVW
    PLUGIN_CODE ZqTh
    FORMATS ${TINDERHALL_FORMATS}
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    VST3_CATEGORIES Fx Reverb
    AU_MAIN_TYPE kAudioUnitType_Effect
    AU_EXPORT_PREFIX ZQV_TinderhallAU
    AU_SANDBOX_SAFE TRUE
    LV2URI "${TINDERHALL_LV2_URI}"
    COPY_PLUGIN_AFTER_BUILD FALSE)

# The bundled VST3 SDK says "VST 3.7.2"; the factory reports the SDK version we ship against.
if(TARGET Tinderhall_VST3)
    target_compile_definitions(Tinderhall_VST3 PRIVATE "kVstVersionString=\"VST 3.7.12\"")
endif()

# Debian's JUCE defines the LV2 URI as the plug-in name before the generated
# definitions are read, so LV2URI above alone has no effect.
if(TARGET Tinderhall_LV2)
    target_compile_definitions(Tinderhall_LV2 PRIVATE "JucePlugin_LV2URI=\"${TINDERHALL_LV2_URI}\"")
endif()
