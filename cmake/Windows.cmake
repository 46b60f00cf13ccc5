# Windows x64 with MinGW-w64 (tools/build-windows.sh; toolchain in cmake/toolchains/).
# Debian's framework has its bundled image and zip code removed and links the system
# libraries only on Linux: here the plug-in links the cross-built libpng and libjpeg and
# MinGW's static zlib itself. Everything is static, so the module needs no runtime DLLs.
if(NOT (WIN32 AND MINGW))
    return()
endif()

# The import library libz.dll.a would tie the module to zlib1.dll.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
target_link_libraries(Tinderhall PRIVATE PNG::PNG JPEG::JPEG ZLIB::ZLIB)

# The framework compiles its version resource (written by juceaide from the plug-in's
# identity) into the Standalone only; hosts and Explorer read it from the module too.
if(TARGET Tinderhall_VST3 AND TARGET Tinderhall_Standalone)
    get_target_property(_generated_dir Tinderhall JUCE_GENERATED_SOURCES_DIRECTORY)
    target_sources(Tinderhall_VST3 PRIVATE "${_generated_dir}/resources.rc")
endif()

# Third-party notices travel inside the bundle.
if(TARGET Tinderhall_VST3)
    get_target_property(_vst3_bundle Tinderhall_VST3 JUCE_PLUGIN_ARTEFACT_FILE)
    add_custom_command(TARGET Tinderhall_VST3 POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${_vst3_bundle}/Contents/Resources"
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt"
                "${_vst3_bundle}/Contents/Resources/THIRD-PARTY-NOTICES.txt"
        VERBATIM)
endif()

# The installer and the zip take their names and version resource from the plug-in's
# identity (packaging/windows/package.sh reads this file and hands it to makensis).
foreach(_field IN ITEMS PRODUCT_NAME COMPANY_NAME COMPANY_COPYRIGHT VERSION)
    get_target_property(_value Tinderhall JUCE_${_field})
    string(APPEND _package_identity "${_field}=${_value}\n")
endforeach()
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/package-identity.txt" CONTENT "${_package_identity}")
