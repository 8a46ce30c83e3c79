# DSP adaptor: graph IDs, boost, model package, device memory, load and
# execute records, model operations.
target_sources(tulo_ud_dsp_obj PRIVATE
  dsp/dsp_adaptor.cpp
  dsp/dsp_model_package.cpp
  dsp/dsp_model_reg_info.cpp
)
