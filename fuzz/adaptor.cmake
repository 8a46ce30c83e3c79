# DSP adaptor: open and close of arbitrary model packages.
#   build-<dir>/bin/adaptor_package_fuzz -max_total_time=600 fuzz/corpus/adaptor_package_fuzz
tulo_add_fuzzer(adaptor_package_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adaptor_package_fuzz.cpp
  LIBS tulo_ud_dsp_obj tulo_osal qvr_dsp_dal qvr_dsp_fw_graph_parser tulo_host_cutils)
