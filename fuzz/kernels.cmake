# The custom-operation parameter parsers against arbitrary FlexBuffers blobs.
#   build-<dir>/fuzz/bin/kernels_params_fuzz -max_total_time=600 fuzz/corpus/kernels_params
tulo_add_fuzzer(kernels_params_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kernels_params_fuzz.cpp
  LIBS tulo_ud_dsp_obj)
