# Sanitizer builds, chosen by the presets: every target of the project is built and linked with
# them.
set(KADR_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address-undefined or thread")
set_property(CACHE KADR_SANITIZE PROPERTY STRINGS "" address-undefined thread)
if(KADR_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KADR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KADR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown KADR_SANITIZE value '${KADR_SANITIZE}'")
endif()
