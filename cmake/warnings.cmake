# Warnings for the project's own targets; errors where the preset asks for it (CI does).
add_library(kadr_warnings INTERFACE)
target_compile_options(kadr_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough>
  $<$<BOOL:${KADR_WARNINGS_AS_ERRORS}>:-Werror>)
