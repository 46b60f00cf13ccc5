# Benchmarks, run by hand (see the README); ctest runs none of them.
add_subdirectory(bench)
