# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads). Programs
# built this way run here under Wine. Libraries Debian does not ship for MinGW (libpng,
# libjpeg-turbo, libsamplerate, GoogleTest) come from TINDERHALL_WINDOWS_DEPS, the
# prefix tools/build-windows.sh installs them into (or the environment variable of
# the same name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw_triplet}-windres)

if(NOT TINDERHALL_WINDOWS_DEPS AND DEFINED ENV{TINDERHALL_WINDOWS_DEPS})
    set(TINDERHALL_WINDOWS_DEPS "$ENV{TINDERHALL_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TINDERHALL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw_triplet} ${TINDERHALL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads only the cross-built libraries' files, never the build machine's.
if(TINDERHALL_WINDOWS_DEPS)
    set(ENV{PKG_CONFIG_LIBDIR} "${TINDERHALL_WINDOWS_DEPS}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()

# Everything linked in: the module and the programs need no MinGW runtime DLLs.
set(_static_flags "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_static_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_static_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_static_flags}")

# The framework's CMake package and its juceaide are the build machine's own.
if(NOT JUCE_DIR)
    file(GLOB _juce_dirs /usr/lib/x86_64-linux-gnu/cmake/JUCE-*)
    if(_juce_dirs)
        list(GET _juce_dirs 0 JUCE_DIR)
        set(JUCE_DIR "${JUCE_DIR}" CACHE PATH "The framework's CMake package")
    endif()
endif()

# Debian installs wine64 outside PATH.
find_program(TINDERHALL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(TINDERHALL_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TINDERHALL_WINE64}")
endif()
