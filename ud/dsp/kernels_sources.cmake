# Custom CPU kernels: catalogue, parameter parsing, executer.
target_sources(tulo_ud_dsp_obj PRIVATE
  dsp/dsp_custom_kernel_catalogue.cpp
  dsp/dsp_custom_kernel_records.cpp
  dsp/dsp_custom_op_params.cpp
  dsp/dsp_custom_kernel_info.cpp
  dsp/dsp_custom_op_cpu_executer.cpp
)
