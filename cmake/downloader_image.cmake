# The downloader executable is linked into the program byte for byte with the assembler's .incbin,
# so a rebuild only re-assembles one small file when the image changes.
#
# kadr_add_downloader_image(<target> <file>) makes an object library (linked whole, in any order) that defines
# download::embedded_downloader_image() over the bytes of <file>. With an empty <file> the library
# returns an empty image and provisioning reports that no downloader is built in.

set(KADR_IMAGE_DIR "${CMAKE_CURRENT_LIST_DIR}/../download_core/image")

function(kadr_add_downloader_image target file)
  if(file STREQUAL "")
    add_library(${target} OBJECT "${KADR_IMAGE_DIR}/no_image.cpp")
  else()
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "Downloader image '${file}' does not exist")
    endif()
    set(KADR_IMAGE_FILE "${file}")
    set(KADR_IMAGE_SYMBOL "kadr_image_${target}")
    set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_incbin.S")
    configure_file("${KADR_IMAGE_DIR}/incbin.S.in" "${asm}" @ONLY)
    set(KADR_IMAGE_SYMBOL_CXX "${KADR_IMAGE_SYMBOL}")
    set(span_cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}_span.cpp")
    configure_file("${KADR_IMAGE_DIR}/image_span.cpp.in" "${span_cpp}" @ONLY)
    set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
    add_library(${target} OBJECT "${asm}" "${span_cpp}")
  endif()
  target_link_libraries(${target} PRIVATE kadr_download_headers)
endfunction()
