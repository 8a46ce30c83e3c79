# tulo_export_surface(<shared library target> MAP <version script> LIST <exports list>)
#
# Links the library with the version script, which names the symbols it
# exports under a version node and makes everything else local, and records
# the checked-in list of those symbols. tulo_add_export_checks() then adds,
# per library, the test exports_<target> that fails when the built library's
# exports differ from the list (printing the difference), and the build target
# update-exports rewrites the lists from the built libraries.
function(tulo_export_surface target)
  cmake_parse_arguments(E "" "MAP;LIST" "" ${ARGN})
  if(NOT E_MAP OR NOT E_LIST)
    message(FATAL_ERROR "tulo_export_surface(${target}): MAP and LIST are required")
  endif()
  target_link_options(${target} PRIVATE "LINKER:--version-script=${E_MAP}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${E_MAP})
  set_property(GLOBAL APPEND PROPERTY TULO_EXPORT_SURFACES "${target}|${E_LIST}")
endfunction()

function(tulo_add_export_checks)
  get_property(_surfaces GLOBAL PROPERTY TULO_EXPORT_SURFACES)
  set(_script ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh)
  set(_nm ${CMAKE_NM})
  if(NOT _nm)
    set(_nm nm)
  endif()
  set(_updates)
  set(_targets)
  foreach(_s IN LISTS _surfaces)
    string(REPLACE "|" ";" _s "${_s}")
    list(GET _s 0 _target)
    list(GET _s 1 _list)
    if(TULO_BUILD_TESTS)
      add_test(NAME exports_${_target}
               COMMAND bash ${_script} --nm ${_nm} $<TARGET_FILE:${_target}> ${_list})
    endif()
    list(APPEND _targets ${_target})
    list(APPEND _updates
         COMMAND bash ${_script} --nm ${_nm} --update $<TARGET_FILE:${_target}> ${_list})
  endforeach()
  add_custom_target(update-exports ${_updates}
    COMMENT "Rewriting the exported-symbol lists from the built libraries" VERBATIM)
  add_dependencies(update-exports ${_targets})
endfunction()
