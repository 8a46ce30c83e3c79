# DSP adaptor: execution and open/close costs against their floors.
add_executable(adaptor_bench ${CMAKE_CURRENT_SOURCE_DIR}/adaptor_bench.cpp)
target_link_libraries(adaptor_bench PRIVATE tulo_ud_dsp_obj tulo_test_support tulo_sample_model
                      tulo_alloc_counter benchmark::benchmark)
