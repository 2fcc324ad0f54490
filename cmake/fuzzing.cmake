# The fuzzing build (KADR_FUZZ): clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer. Everything is compiled with coverage for the fuzzer; only the
# programs in fuzz/ link its driver (kadr_add_fuzzer).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KADR_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}: "
    "use the fuzz preset or scripts/fuzz")
endif()
if(KADR_BUILD_APP OR KADR_BUILD_TESTS)
  message(FATAL_ERROR "KADR_FUZZ builds the core and its fuzzers only: configure with "
    "-DKADR_BUILD_APP=OFF -DKADR_BUILD_TESTS=OFF (the fuzz preset does)")
endif()
if(NOT KADR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KADR_FUZZ chooses its own sanitizers: leave KADR_SANITIZE empty")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer
  # The standard library's own checks (string_view and optional access) find faults too.
  -D_GLIBCXX_ASSERTIONS)
add_link_options(-fsanitize=address,undefined)

# kadr_add_fuzzer(<name>): the program <name>_fuzzer from <name>.cpp in the current folder.
function(kadr_add_fuzzer name)
  add_executable(${name}_fuzzer "${name}.cpp")
  target_link_libraries(${name}_fuzzer PRIVATE kadr_download kadr_warnings fmt::fmt)
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
endfunction()
