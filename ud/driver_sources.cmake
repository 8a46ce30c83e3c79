target_sources(tulo_ud_dsp_obj PRIVATE
  dsp/dsp_pipeline.cpp
  dsp/dsp_stage_profile.cpp
  dsp_user_driver.cpp
)
