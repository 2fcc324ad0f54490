# libplist, which reads the LaunchServices settings: the system's, through pkg-config, or a static
# one built from Debian's source by scripts/build-libplist and installed at KADR_LIBPLIST: the
# fuzzing build's, instrumented like the fuzzers, and the macOS cross build's, for its target.
set(KADR_LIBPLIST "" CACHE PATH "Install prefix of a static libplist made by scripts/build-libplist")
# On a Mac the programs link libplist statically, built for the oldest macOS they claim: Homebrew's
# is a shared library that a Mac without Homebrew lacks, built for the build machine's macOS.
if(APPLE AND NOT CMAKE_CROSSCOMPILING AND KADR_LIBPLIST STREQUAL "")
  set(KADR_LIBPLIST "${PROJECT_BINARY_DIR}/libplist/install" CACHE PATH "" FORCE)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-libplist" "${PROJECT_BINARY_DIR}/libplist"
      "CC=${CMAKE_C_COMPILER}" "CFLAGS=-O2 -mmacosx-version-min=${CMAKE_OSX_DEPLOYMENT_TARGET}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT KADR_LIBPLIST STREQUAL "" AND EXISTS "${KADR_LIBPLIST}/lib/libplist-2.0.a")
  add_library(PkgConfig::PLIST INTERFACE IMPORTED)
  set_target_properties(PkgConfig::PLIST PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KADR_LIBPLIST}/include"
    INTERFACE_LINK_LIBRARIES "${KADR_LIBPLIST}/lib/libplist-2.0.a")
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "No libplist for ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR} in "
    "'${KADR_LIBPLIST}': scripts/build-macos builds it")
endif()
if(NOT KADR_LIBPLIST STREQUAL "")
  message(WARNING "No libplist in ${KADR_LIBPLIST}: the system's is used. For the fuzzers, which "
    "cannot see into it, fuzz/build-libplist (run by scripts/fuzz) builds it.")
endif()
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
