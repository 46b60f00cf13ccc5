# The saved-state fuzzer. The shared code carries coverage and the sanitizers too,
# so the fuzzer sees inside it.
set(TINDERHALL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                          -fno-omit-frame-pointer)
target_compile_options(Tinderhall PRIVATE ${TINDERHALL_FUZZ_FLAGS})
add_subdirectory(tests/fuzz)
