# tulo_package_inspect: a DSP model package's header, table and verdict.
add_executable(tulo_package_inspect ${CMAKE_CURRENT_SOURCE_DIR}/package_inspect.cpp)
target_link_libraries(tulo_package_inspect PRIVATE tulo_ud_dsp_obj)
