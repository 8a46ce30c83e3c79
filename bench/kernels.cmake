# Custom-operation executer: request and parsing costs against direct use.
add_executable(kernels_bench ${CMAKE_CURRENT_SOURCE_DIR}/kernels_bench.cpp)
target_link_libraries(kernels_bench PRIVATE tulo_ud_dsp_obj benchmark::benchmark)
