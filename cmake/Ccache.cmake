# Use ccache when it is installed, so rebuilt trees (CI, sanitizer builds, other
# checkouts of the same sources) stay fast. Paths are hashed relative to the
# folder above the checkout, so a fresh clone elsewhere still hits the cache.
find_program(TINDERHALL_CCACHE ccache)
if(TINDERHALL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    get_filename_component(_ccache_base "${CMAKE_SOURCE_DIR}/.." ABSOLUTE)
    set(_launcher "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${_ccache_base};CCACHE_NOHASHDIR=1;CCACHE_SLOPPINESS=pch_defines,time_macros;${TINDERHALL_CCACHE}")
    set(CMAKE_C_COMPILER_LAUNCHER "${_launcher}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${_launcher}")
endif()
