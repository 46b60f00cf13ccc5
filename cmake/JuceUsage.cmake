# A static library that compiles JUCE's modules once passes on what code using
# those modules needs: the module include path and the modules' definitions.
#   tinderhall_export_juce_usage(<target> <module>...)
function(tinderhall_export_juce_usage target)
    get_target_property(_module_dir juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
    target_include_directories(${target} INTERFACE ${_module_dir})
    target_compile_definitions(${target} INTERFACE JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
    foreach(_module IN LISTS ARGN)
        target_compile_definitions(${target} INTERFACE
            $<TARGET_PROPERTY:juce::${_module},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
endfunction()

get_target_property(TINDERHALL_JUCE_MODULE_DIR juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
