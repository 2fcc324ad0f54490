# Warnings for the project's own targets; errors where the preset asks for it (CI does).
add_library(kadr_warnings INTERFACE)
target_compile_options(kadr_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough>
  $<$<BOOL:${KADR_WARNINGS_AS_ERRORS}>:-Werror>)

# Sanitizer build type helpers, chosen by the presets.
set(KADR_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address-undefined or thread")
if(KADR_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KADR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KADR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown KADR_SANITIZE value '${KADR_SANITIZE}'")
endif()
