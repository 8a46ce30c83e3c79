target_sources(tulo_ud_dsp_obj PRIVATE
  dsp/dsp_pipeline.cpp
  dsp/dsp_stage_profile.cpp
  completion.cpp
  dsp_user_driver.cpp
  lifecycle_gate.cpp
  model_table.cpp
  model_walk.cpp
  request.cpp
)
