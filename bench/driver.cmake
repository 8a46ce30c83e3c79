# The driver from its objects, so the benchmark can also call the adaptor the
# driver uses.
add_executable(driver_bench driver_bench.cpp)
target_link_libraries(driver_bench PRIVATE tulo_ud_dsp_obj tulo_sample_model tulo_alloc_counter
                      benchmark::benchmark)

# The same benchmark on a driver whose stage profiling is compiled out: the
# two programs side by side give what the stage checks cost a request.
get_target_property(_tulo_ud_sources tulo_ud_dsp_obj SOURCES)
get_target_property(_tulo_ud_dir tulo_ud_dsp_obj SOURCE_DIR)
get_target_property(_tulo_ud_libs tulo_ud_dsp_obj LINK_LIBRARIES)
set(_tulo_ud_paths)
foreach(_src IN LISTS _tulo_ud_sources)
  if(IS_ABSOLUTE "${_src}")
    list(APPEND _tulo_ud_paths "${_src}")
  else()
    list(APPEND _tulo_ud_paths "${_tulo_ud_dir}/${_src}")
  endif()
endforeach()
add_library(tulo_ud_dsp_obj_nostages OBJECT ${_tulo_ud_paths})
target_compile_definitions(tulo_ud_dsp_obj_nostages PRIVATE TULO_NO_STAGE_PROFILE)
target_include_directories(tulo_ud_dsp_obj_nostages PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tulo_ud_dsp_obj_nostages PUBLIC ${_tulo_ud_libs})
add_executable(driver_bench_nostages driver_bench.cpp)
target_link_libraries(driver_bench_nostages
  PRIVATE tulo_ud_dsp_obj_nostages tulo_sample_model tulo_alloc_counter benchmark::benchmark)

# How busy the pipeline keeps a DSP whose executions take time (the
# simulator's execution time set from code).
add_executable(dsp_busy_bench dsp_busy_bench.cpp)
target_link_libraries(dsp_busy_bench PRIVATE tulo_ud_dsp_obj tulo_sample_model benchmark::benchmark)
