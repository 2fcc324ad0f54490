# The build with clang and LLVM's C++ standard library (libc++), as Apple's toolchain builds: the
# project's C++ against the standard alone, without GNU's library to hide what is not portable.
# Debian's fmt and GoogleTest are built for GNU's library, so fmt is used header-only and
# GoogleTest is built here from Debian's own sources (googletest package, /usr/src/googletest).
# The macOS cross build (cmake/zig-macos.cmake) uses it too: Zig's libc++ is the only one there.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>)
add_link_options(-stdlib=libc++)

# fmt's compiled library passes std::string across its boundary: GNU's, not libc++'s.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# Built for another system (the macOS cross build), the build machine's /usr/include is Linux's C
# library and must stay out of the compile: the two header-only libraries are taken from it through
# a folder that holds only them. nlohmann_json's own package would add all of /usr/include.
if(CMAKE_CROSSCOMPILING)
  set(kadr_header_only "${PROJECT_BINARY_DIR}/header-only")
  file(MAKE_DIRECTORY "${kadr_header_only}")
  foreach(dir fmt nlohmann)
    if(NOT EXISTS "/usr/include/${dir}")
      message(FATAL_ERROR "/usr/include/${dir} is missing: scripts/setup installs it")
    endif()
    file(CREATE_LINK "/usr/include/${dir}" "${kadr_header_only}/${dir}" SYMBOLIC)
  endforeach()
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${kadr_header_only}")
  # find_package(nlohmann_json) finds this target defined and adds nothing.
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${kadr_header_only}")
endif()

macro(kadr_libcxx_googletest)
  set(KADR_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources (Debian: googletest)")
  if(NOT EXISTS "${KADR_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest's sources are not in ${KADR_GOOGLETEST_SOURCE}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${KADR_GOOGLETEST_SOURCE}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # Its own CMake names some of them as find_package would; the others are named here.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endmacro()
