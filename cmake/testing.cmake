# kadr_add_test(<name> SOURCES <file>... [LIBRARIES <target>...] [DEFINITIONS <name=value>...]
#               [LABELS <label>...] [DEPENDS <target>...] [FAKE_IMAGE]
#               [OWN_MAIN] [ONE_TEST] [TIMEOUT <seconds>] [ENVIRONMENT <name=value>...])
#
# A GoogleTest program built with the project's warnings and the test-support library.
# FAKE_IMAGE links the fake downloader image in place of yt-dlp, so the real provisioning and job
# code run on it, and gives its source as KADR_FAKE_IMAGE_PATH. OWN_MAIN: the program brings its
# own main (one that sets up a toolkit first). Each test case becomes a CTest test of its own,
# unless ONE_TEST: then the program is one CTest test (its cases share state, such as one window);
# only such a program takes ENVIRONMENT. LABELS defaults to "unit".
function(kadr_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAKE_IMAGE;OWN_MAIN;ONE_TEST" "TIMEOUT"
    "SOURCES;LIBRARIES;DEFINITIONS;LABELS;DEPENDS;ENVIRONMENT")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kadr_add_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kadr_add_test(${name}): no SOURCES")
  endif()
  if(NOT arg_LABELS)
    set(arg_LABELS unit)
  endif()

  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} kadr_test_support kadr_warnings
    GTest::gmock)
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(arg_FAKE_IMAGE)
    target_link_libraries(${name} PRIVATE kadr_fake_downloader_image)
    list(APPEND arg_DEFINITIONS
      KADR_FAKE_IMAGE_PATH="${PROJECT_SOURCE_DIR}/download_core/image/fake/fake-yt-dlp")
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()

  if(arg_ONE_TEST)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
    if(arg_TIMEOUT)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    endif()
    if(arg_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
  else()
    if(arg_ENVIRONMENT)
      message(FATAL_ERROR "kadr_add_test(${name}): ENVIRONMENT is for ONE_TEST programs")
    endif()
    set(timeout)
    if(arg_TIMEOUT)
      set(timeout TIMEOUT ${arg_TIMEOUT})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${arg_LABELS}" ${timeout})
  endif()
endfunction()

# kadr_add_test_folder([PREFIX <prefix>] <kadr_add_test arguments without SOURCES>...)
#
# One test program per area: every *_test.cpp of the current folder becomes the program
# <prefix><file name without extension>.
function(kadr_add_test_folder)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX" "")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(stem "${source}" NAME_WE)
    kadr_add_test(${arg_PREFIX}${stem} SOURCES "${source}" ${arg_UNPARSED_ARGUMENTS})
  endforeach()
endfunction()
