# Toolchain of the macOS compile check (presets macos-arm64 and macos-x86_64): Zig 0.11.0
# (scripts/fetch-zig puts it in build/zig/) compiles and links the toolkit-free half for macOS on
# Linux, with Apple's C library headers, libSystem's stubs, its own libc++ and its Mach-O linker.
# Nothing it builds is shipped or run here: it shows that the code compiles and links for macOS.
#
# KADR_MACOS_ARCH (aarch64 or x86_64) chooses the target; the oldest macOS is the
# CMAKE_OSX_DEPLOYMENT_TARGET of the top-level CMakeLists.txt. Zig's linker takes the version from
# the target alone (it ignores -mmacosx-version-min), so the version goes into the target.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT KADR_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "KADR_MACOS_ARCH must be aarch64 or x86_64, not '${KADR_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR "${KADR_MACOS_ARCH}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KADR_MACOS_ARCH)

set(KADR_ZIG_WRAPPERS "${CMAKE_CURRENT_LIST_DIR}/zig")
if(NOT EXISTS "${CMAKE_CURRENT_LIST_DIR}/../build/zig/0.11.0/zig")
  message(FATAL_ERROR "No Zig in build/zig/0.11.0: run scripts/fetch-zig (scripts/setup runs it)")
endif()
set(CMAKE_C_COMPILER "${KADR_ZIG_WRAPPERS}/cc")
set(CMAKE_CXX_COMPILER "${KADR_ZIG_WRAPPERS}/c++")
set(CMAKE_ASM_COMPILER "${KADR_ZIG_WRAPPERS}/cc")
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_COMPILER_TARGET "${KADR_MACOS_ARCH}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")
endforeach()
# No Xcode here: no SDK to look for, Zig brings its own headers and stubs.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

# Archives with an index the Mach-O linker reads (Debian's LLVM; GNU ar knows no Mach-O).
find_program(CMAKE_AR NAMES llvm-ar-19 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-19 REQUIRED)
# The build machine's own headers and libraries are Linux's: cmake/libcxx.cmake takes only the
# header-only ones, cmake/libplist.cmake a libplist built for the target.
