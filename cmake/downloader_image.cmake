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

# yt-dlp's release key, the only one whose signature makes an image official; the same as in
# scripts/fetch-yt-dlp.
set(KADR_YT_DLP_RELEASE_FINGERPRINT AC0CBBE6848D6A873464AF4E57CF65933B5A7581)

# kadr_choose_downloader_image(<var>) sets <var> to the downloader executable to embed and says at
# configure which one it is, also in the cache variable KADR_YT_DLP_IMAGE_KIND (read by
# scripts/package and the package's description): official, debian, unverified or none.
# - KADR_YT_DLP_BINARY unset: build/downloader/yt-dlp, made by scripts/fetch-yt-dlp, which records
#   beside it in yt-dlp.kind whether it is yt-dlp's official executable with the fingerprint of the
#   key that verified it or, on Linux without access to the release, Debian's yt-dlp that cannot
#   impersonate Chrome;
# - KADR_YT_DLP_BINARY set to a path: that executable, as it is;
# - KADR_YT_DLP_BINARY set to empty: no downloader; asked for explicitly only, as every download
#   then fails.
function(kadr_choose_downloader_image out_var)
  set(fetched "${PROJECT_SOURCE_DIR}/build/downloader/yt-dlp")
  if(DEFINED KADR_YT_DLP_BINARY)
    set(image "${KADR_YT_DLP_BINARY}")
    if(image STREQUAL "")
      message(WARNING
        "No yt-dlp is embedded (KADR_YT_DLP_BINARY is empty): every download ends with "
        "\"Встроенный yt-dlp не доступен для данной платформы.\" "
        "Configure with -UKADR_YT_DLP_BINARY to embed the one scripts/fetch-yt-dlp makes.")
      set(KADR_YT_DLP_IMAGE_KIND none CACHE INTERNAL "What the embedded downloader is")
      set(${out_var} "" PARENT_SCOPE)
      return()
    endif()
  elseif(EXISTS "${fetched}")
    set(image "${fetched}")
  else()
    set(offline_note "")
    if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
      set(offline_note " on a machine that can reach github.com (there is no fallback on macOS)")
    endif()
    message(FATAL_ERROR
      "No yt-dlp to embed: ${fetched} does not exist. Run scripts/fetch-yt-dlp${offline_note} "
      "(scripts/setup runs it), or name an executable with -DKADR_YT_DLP_BINARY=/path/to/yt-dlp, "
      "or build without a downloader, where every download fails, with -DKADR_YT_DLP_BINARY=")
  endif()
  execute_process(COMMAND test -f "${image}" -a -x "${image}" RESULT_VARIABLE not_executable)
  if(not_executable)
    message(FATAL_ERROR "The downloader to embed, ${image}, is not an executable file")
  endif()
  # Configure again when scripts/fetch-yt-dlp replaces the image, so this report stays true.
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${image}")

  set(kind "")
  if(EXISTS "${image}.kind")
    file(STRINGS "${image}.kind" kind LIMIT_COUNT 1)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${image}.kind")
  endif()
  string(REPLACE " " ";" kind_fields "${kind};;;;")
  list(GET kind_fields 0 kind_name)
  list(GET kind_fields 1 kind_version)
  list(GET kind_fields 2 kind_file)
  list(GET kind_fields 3 kind_key)
  # Tests verify releases with keys of their own; such an image, or one recorded without its key,
  # is not yt-dlp's official executable.
  if(kind_name STREQUAL "official" AND NOT kind_key STREQUAL KADR_YT_DLP_RELEASE_FINGERPRINT)
    if(kind_key STREQUAL "")
      set(kind_key "no key recorded")
    endif()
    message(WARNING "${image} was verified with a key that is not yt-dlp's release key "
      "(${kind_key}), so it is not called official. Run scripts/fetch-yt-dlp")
    set(kind_name "other-key")
  endif()

  file(SIZE "${image}" size)
  set(printed "unknown (built for another system, not run here)")
  set(version_rc 1)
  # An image for another system (a cross build) is not run here.
  if(NOT kind_name STREQUAL "debian" AND NOT CMAKE_CROSSCOMPILING)
    execute_process(COMMAND "${image}" --version
      OUTPUT_VARIABLE printed RESULT_VARIABLE version_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET TIMEOUT 120)
    if(NOT version_rc EQUAL 0)
      set(printed "unknown (it does not run on this machine)")
    endif()
  endif()

  if(kind_name STREQUAL "official")
    set(KADR_YT_DLP_IMAGE_KIND official CACHE INTERNAL "What the embedded downloader is")
    message(STATUS "Embedded yt-dlp: official ${kind_version} (${kind_file}, verified: release "
      "signature, SHA-256, version), ${image}, ${size} bytes")
    if(version_rc EQUAL 0 AND NOT printed STREQUAL kind_version)
      message(WARNING "${image} prints version ${printed}, not the verified ${kind_version}: it was "
        "replaced by hand. Run scripts/fetch-yt-dlp --force")
    endif()
  elseif(kind_name STREQUAL "debian")
    set(KADR_YT_DLP_IMAGE_KIND debian CACHE INTERNAL "What the embedded downloader is")
    if(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND NOT DEFINED KADR_YT_DLP_BINARY)
      message(FATAL_ERROR "${image} is Debian's yt-dlp, which does not run here. On a machine that "
        "can reach github.com run scripts/fetch-yt-dlp, or configure with "
        "-DKADR_YT_DLP_BINARY=/path/to/yt-dlp_macos")
    endif()
    message(WARNING
      "Embedded yt-dlp: Debian fallback ${kind_version} (cannot impersonate chrome), ${image}, "
      "${size} bytes. yt-dlp's official release could not be reached when it was made. The "
      "application always asks yt-dlp to impersonate Chrome, so with this build every download "
      "from a real site fails at the start. On a machine that can reach github.com run: "
      "scripts/fetch-yt-dlp")
  else()
    set(KADR_YT_DLP_IMAGE_KIND unverified CACHE INTERNAL "What the embedded downloader is")
    message(STATUS "Embedded yt-dlp: ${image} (not verified by the build), ${size} bytes, "
      "version ${printed}")
  endif()

  if(version_rc EQUAL 0)
    execute_process(COMMAND "${image}" --ignore-config --list-impersonate-targets
      OUTPUT_VARIABLE targets ERROR_QUIET TIMEOUT 120)
    string(REGEX MATCH "\n[Cc]hrome[^\n]*" chrome_line "\n${targets}")
    if(chrome_line STREQUAL "" OR chrome_line MATCHES "unavailable")
      message(WARNING
        "The embedded yt-dlp cannot impersonate chrome (its impersonation library, curl_cffi, "
        "is missing). The application always asks for chrome, so with this image every real site "
        "download fails right at the start. Tests use a plugin that makes it work on loopback. "
        "scripts/fetch-yt-dlp embeds yt-dlp's official executable, which can.")
    endif()
  endif()
  set(${out_var} "${image}" PARENT_SCOPE)
endfunction()
