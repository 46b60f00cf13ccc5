# Cross-building for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; programs
# built this way run here under qemu-user (see the emulator below).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# The cross toolchain's own root, and the build machine's root for Debian's multiarch
# :arm64 packages (/usr/lib/aarch64-linux-gnu, their CMake packages and headers).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# With Debian's :arm64 multiarch C library installed (libc6:arm64, which the :arm64
# development packages bring), programs run on it and its own dynamic loader:
# -L /usr/aarch64-linux-gnu would pair the cross package's older loader with that
# newer libc, and the first thread a program starts would then never return.
if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu)
endif()

# The framework's CMake package and its juceaide are the build machine's own (the
# :arm64 framework package would replace the amd64 one).
if(NOT JUCE_DIR)
    file(GLOB _juce_dirs /usr/lib/x86_64-linux-gnu/cmake/JUCE-*)
    if(_juce_dirs)
        list(GET _juce_dirs 0 JUCE_DIR)
        set(JUCE_DIR "${JUCE_DIR}" CACHE PATH "The framework's CMake package")
    endif()
endif()
