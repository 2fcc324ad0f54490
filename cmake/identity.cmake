# The application's identity, each value written once: the product name, the identifier and the
# window sizes in resources/identity.json (the page model takes its name from there as well), the version
# in project(). Sets the KADR_* variables below for packaging, and the target kadr_identity with the
# generated header <kadron/identity.hpp> for C++.
#
#   KADR_PRODUCT_NAME          Кадрон
#   KADR_VERSION               the project's version
#   KADR_IDENTIFIER            reverse-DNS identifier (bundle identifier, desktop entry, AppStream id)
#   KADR_ORGANIZATION_DOMAIN   the identifier's domain (com.velmora.kadr -> velmora.com)
#   KADR_WINDOW_WIDTH, KADR_WINDOW_HEIGHT, KADR_WINDOW_MINIMUM_WIDTH, KADR_WINDOW_MINIMUM_HEIGHT

set(KADR_IDENTITY_FILE "${PROJECT_SOURCE_DIR}/resources/identity.json")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${KADR_IDENTITY_FILE}")
file(READ "${KADR_IDENTITY_FILE}" kadr_identity_json)
string(JSON KADR_PRODUCT_NAME GET "${kadr_identity_json}" productName)
string(JSON KADR_IDENTIFIER GET "${kadr_identity_json}" identifier)
string(JSON KADR_WINDOW_WIDTH GET "${kadr_identity_json}" window width)
string(JSON KADR_WINDOW_HEIGHT GET "${kadr_identity_json}" window height)
string(JSON KADR_WINDOW_MINIMUM_WIDTH GET "${kadr_identity_json}" window minimumWidth)
string(JSON KADR_WINDOW_MINIMUM_HEIGHT GET "${kadr_identity_json}" window minimumHeight)
set(KADR_VERSION "${PROJECT_VERSION}")

string(REPLACE "." ";" kadr_identifier_parts "${KADR_IDENTIFIER}")
list(POP_BACK kadr_identifier_parts)
list(REVERSE kadr_identifier_parts)
list(JOIN kadr_identifier_parts "." KADR_ORGANIZATION_DOMAIN)

configure_file("${PROJECT_SOURCE_DIR}/resources/identity.hpp.in"
  "${PROJECT_BINARY_DIR}/generated/kadron/identity.hpp" @ONLY)
add_library(kadr_identity INTERFACE)
target_include_directories(kadr_identity INTERFACE "${PROJECT_BINARY_DIR}/generated")
