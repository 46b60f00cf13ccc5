# The embedded catalogue. The order of this list is the catalogue order the
# plug-in relies on (impulse responses first, knob frames last).

set(_res "${CMAKE_CURRENT_SOURCE_DIR}/Resources")

set(TINDERHALL_IR_NAMES
    gate1 gate2 large1 large2 large3 large4
    medium1 medium2 medium3 medium4 medium5 medium6
    small1 small2 small3 small4)

# Only sixteen selector frames exist, in slot order; the panel layout holds the list.
set(_panel_layout "${CMAKE_CURRENT_SOURCE_DIR}/Source/editor/PanelLayout.h")
file(STRINGS "${_panel_layout}" _frames_line REGEX "selectorFrameNumbers *{")
string(REGEX MATCH "{([0-9, ]+)}" _frames_braces "${_frames_line}")
string(REGEX MATCHALL "[0-9]+" TINDERHALL_SELECTOR_FRAMES "${CMAKE_MATCH_1}")
list(LENGTH TINDERHALL_SELECTOR_FRAMES _selector_count)
if(NOT _selector_count EQUAL 16)
    message(FATAL_ERROR "Read ${_selector_count} selector frame numbers from ${_panel_layout}, expected 16")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_panel_layout}")

function(_tinderhall_frame_name out prefix index)
    string(LENGTH "${index}" _len)
    math(EXPR _pad "5 - ${_len}")
    set(_zeros "")
    if(_pad GREATER 0)
        string(REPEAT "0" ${_pad} _zeros)
    endif()
    set(${out} "${prefix}_${_zeros}${index}.png" PARENT_SCOPE)
endfunction()

set(TINDERHALL_RESOURCE_FILES)
foreach(name IN LISTS TINDERHALL_IR_NAMES)
    list(APPEND TINDERHALL_RESOURCE_FILES "${_res}/impulses/${name}.wav")
endforeach()
list(APPEND TINDERHALL_RESOURCE_FILES
    "${_res}/artwork/ZQV Tinderhall FINAL.png"
    "${_res}/artwork/ZQV Tinderhall GUI.png")
foreach(i RANGE 0 127)
    _tinderhall_frame_name(f teal ${i})
    list(APPEND TINDERHALL_RESOURCE_FILES "${_res}/artwork/teal/${f}")
endforeach()
foreach(i IN LISTS TINDERHALL_SELECTOR_FRAMES)
    _tinderhall_frame_name(f selector ${i})
    list(APPEND TINDERHALL_RESOURCE_FILES "${_res}/artwork/selector/${f}")
endforeach()
list(APPEND TINDERHALL_RESOURCE_FILES "${_res}/artwork/panel.png")
foreach(i RANGE 0 127)
    _tinderhall_frame_name(f knob ${i})
    list(APPEND TINDERHALL_RESOURCE_FILES "${_res}/artwork/knob/${f}")
endforeach()

list(LENGTH TINDERHALL_RESOURCE_FILES _count)
if(NOT _count EQUAL 291)
    message(FATAL_ERROR "Resource list has ${_count} entries, expected 291")
endif()

# juceaide's rule only depends on its list of inputs, not on their bytes: make a
# changed resource re-run CMake so the catalogue is regenerated.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TINDERHALL_RESOURCE_FILES})

# The catalogue is data: it compiles the same in every build tree, and its generated
# arrays are slow to compile. A tree configured with TINDERHALL_RESOURCES_FROM set to
# another build tree (the sanitizer and fuzzing trees) links that tree's compiled
# catalogue instead of compiling its own.
set(TINDERHALL_RESOURCES_FROM "" CACHE PATH "Build tree whose compiled resource catalogue to link")
if(TINDERHALL_RESOURCES_FROM)
    set(_prebuilt_header_dir "${TINDERHALL_RESOURCES_FROM}/juce_binarydata_TinderhallResources/JuceLibraryCode")
    set(_prebuilt_library "${TINDERHALL_RESOURCES_FROM}/libTinderhallResources.a")
    if(NOT EXISTS "${_prebuilt_header_dir}/BinaryData.h" OR NOT EXISTS "${_prebuilt_library}")
        message(FATAL_ERROR "No compiled resource catalogue in ${TINDERHALL_RESOURCES_FROM}: "
                            "build its TinderhallResources target first")
    endif()
    add_library(TinderhallResources STATIC IMPORTED GLOBAL)
    set_target_properties(TinderhallResources PROPERTIES
        IMPORTED_LOCATION "${_prebuilt_library}"
        INTERFACE_INCLUDE_DIRECTORIES "${_prebuilt_header_dir}")
else()
    juce_add_binary_data(TinderhallResources
        HEADER_NAME BinaryData.h
        NAMESPACE BinaryData
        SOURCES ${TINDERHALL_RESOURCE_FILES})
    set_target_properties(TinderhallResources PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
