# The window's compile check for a system whose Qt is not here (the macOS cross build): every
# source and test program of the window compiled against Debian's Qt 6 headers, with the project's
# warnings as errors, and not linked. Qt's headers take the target's branch by themselves (the
# Apple one for macOS). Left out: the Linux desktop integration and its test (D-Bus), and the macOS
# one, which is Objective-C++ against AppKit, whose headers come only with Apple's SDK.
# Debian keeps them under the build machine's multiarch folder.
execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH
  OUTPUT_VARIABLE kadr_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KADR_QT_HEADERS "/usr/include/${kadr_multiarch}/qt6" CACHE PATH
  "Qt 6's headers the window is compiled against when Qt is not built for the target")
if(NOT EXISTS "${KADR_QT_HEADERS}/QtWidgets/QWidget")
  message(FATAL_ERROR "No Qt 6 headers in ${KADR_QT_HEADERS}: scripts/setup installs qt6-base-dev")
endif()

file(GLOB kadr_shell_sources CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_LIST_DIR}/*.cpp" "${CMAKE_CURRENT_LIST_DIR}/tests/*.cpp")
list(FILTER kadr_shell_sources EXCLUDE REGEX "/(desktop_linux|desktop_test)\\.cpp$")
add_library(kadr_shell_compile_check OBJECT ${kadr_shell_sources})
target_include_directories(kadr_shell_compile_check PRIVATE "${CMAKE_CURRENT_LIST_DIR}")
target_include_directories(kadr_shell_compile_check SYSTEM PRIVATE "${KADR_QT_HEADERS}")
foreach(module QtCore QtGui QtWidgets QtNetwork QtTest)
  target_include_directories(kadr_shell_compile_check SYSTEM PRIVATE "${KADR_QT_HEADERS}/${module}")
endforeach()
target_compile_definitions(kadr_shell_compile_check PRIVATE
  QT_NO_KEYWORDS QT_CORE_LIB QT_GUI_LIB QT_WIDGETS_LIB QT_NETWORK_LIB QT_TESTLIB_LIB
  KADR_E2E_DIR="${PROJECT_SOURCE_DIR}/tests/e2e" KADR_APP_PATH="kadron")
target_link_libraries(kadr_shell_compile_check PRIVATE
  kadr_host kadr_page kadr_identity kadr_download kadr_test_support GTest::gmock fmt::fmt
  kadr_warnings)
# As the window's own targets: Qt's macros trip the old-style-cast warning.
target_compile_options(kadr_shell_compile_check PRIVATE -Wno-old-style-cast)
