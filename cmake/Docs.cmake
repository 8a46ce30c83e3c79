# Target docs: the API reference of the public headers, HTML in
# <build>/docs/api/html (cmake --build --preset default --target docs).
# Doxygen's warnings are errors, so an undocumented public function or type
# fails it; the test api_reference builds it in the host builds' test runs.
find_program(TULO_DOXYGEN doxygen)
set(TULO_DOCS_DIR ${PROJECT_BINARY_DIR}/docs/api)
list(TRANSFORM TULO_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _docs_headers)
list(JOIN _docs_headers " " TULO_DOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/cmake/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)
if(TULO_DOXYGEN)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TULO_DOCS_DIR}
    COMMAND ${TULO_DOXYGEN} ${PROJECT_BINARY_DIR}/docs/Doxyfile
    DEPENDS ${_docs_headers} ${PROJECT_BINARY_DIR}/docs/Doxyfile
    COMMENT "API reference: ${TULO_DOCS_DIR}/html/index.html"
    VERBATIM)
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "docs: doxygen not found (scripts/install-deps.sh installs it)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

# Host builds without a sanitizer build the reference in their test run, so
# that CI fails on an undocumented entry point.
if(TULO_SANITIZE OR CMAKE_CROSSCOMPILING OR TULO_BUILD_FUZZ)
  set(_docs_test_default OFF)
else()
  set(_docs_test_default ON)
endif()
option(TULO_TEST_DOCS "Test: build the API reference (target docs) with no warning"
       ${_docs_test_default})
if(TULO_BUILD_TESTS AND TULO_TEST_DOCS)
  add_test(NAME api_reference
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target docs)
endif()
