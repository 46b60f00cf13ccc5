# Unit, host, tool and window tests, all registered with ctest (see tests/).
enable_testing()
add_subdirectory(tests)
