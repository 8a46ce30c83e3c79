# cmake -DREADELF=<readelf> -DLIBRARIES=<lib;...> -P CheckNoFlatbuffers.cmake
# Fails when a library needs libflatbuffers at run time (FlexBuffers is used
# header only).
if(NOT READELF)
  set(READELF readelf)
endif()
foreach(lib IN LISTS LIBRARIES)
  execute_process(COMMAND ${READELF} -d ${lib} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${lib} failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dyn}")
  foreach(n IN LISTS needed)
    message(STATUS "${lib}: ${n}")
  endforeach()
  if(dyn MATCHES "NEEDED[^\n]*flatbuffers")
    message(FATAL_ERROR "${lib} needs libflatbuffers at run time")
  endif()
endforeach()
