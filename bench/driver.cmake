# The driver from its objects, so the benchmark can also call the adaptor the
# driver uses.
add_executable(driver_bench driver_bench.cpp)
target_link_libraries(driver_bench PRIVATE tulo_ud_dsp_obj tulo_sample_model benchmark::benchmark)
