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

# libplist, which reads the LaunchServices settings, compiled the same way (fuzz/build-libplist,
# which scripts/fuzz runs) instead of Debian's: the fuzzer sees no branch inside a library that
# is not instrumented.
set(KADR_FUZZ_LIBPLIST "" CACHE PATH "Install prefix of a libplist built by fuzz/build-libplist")
if(NOT KADR_FUZZ_LIBPLIST STREQUAL "")
  if(EXISTS "${KADR_FUZZ_LIBPLIST}/lib/libplist-2.0.a")
    set_target_properties(PkgConfig::PLIST PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${KADR_FUZZ_LIBPLIST}/include"
      INTERFACE_LINK_LIBRARIES "${KADR_FUZZ_LIBPLIST}/lib/libplist-2.0.a"
      INTERFACE_LINK_DIRECTORIES ""
      INTERFACE_LINK_OPTIONS ""
      INTERFACE_COMPILE_OPTIONS "")
  else()
    message(WARNING "No libplist in ${KADR_FUZZ_LIBPLIST}: the launch_services fuzzer uses "
      "Debian's, which it cannot see into. fuzz/build-libplist (run by scripts/fuzz) builds it.")
  endif()
endif()

# kadr_add_fuzzer(<name>): the program <name>_fuzzer from <name>.cpp in the current folder.
function(kadr_add_fuzzer name)
  add_executable(${name}_fuzzer "${name}.cpp")
  target_link_libraries(${name}_fuzzer PRIVATE kadr_download kadr_warnings fmt::fmt)
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
endfunction()
