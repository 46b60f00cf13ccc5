# Language level, build type and the switches that choose what gets built.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()

option(TINDERHALL_TESTS "Build the test programs" ON)
option(TINDERHALL_BENCH "Build the benchmarks" ON)
option(TINDERHALL_TOOLS "Build the generators and the offline renderer" ON)
option(TINDERHALL_HOST_TESTS "Build the tests that host the built VST3 and LV2 bundles" ON)
option(TINDERHALL_LTO "Link-time optimisation for release artefacts" OFF)
option(TINDERHALL_FUZZ "Build the saved-state fuzzer (clang only; see tools/run-fuzzer.sh)" OFF)
option(TINDERHALL_UNOPTIMISED_UI_MODULES
       "Compile the framework modules behind the window and the app (graphics, GUI, devices, audio utilities) without optimisation" OFF)
