# cmake -DPROGRAM=<tool> -DARGS=<its arguments> -DWORK=<folder> -P check_profile_folder.cmake
#
# Runs PROGRAM --profile DIR with a DIR whose absolute path is 120 bytes and a
# private TMPDIR: it must succeed, DIR must hold exactly one timeline file and
# TMPDIR nothing. Then with a TMPDIR so long that a link in it cannot be a
# property value either: the run is refused with 2 before it starts, naming
# the limit, and leaves no folder behind.
#
# The private TMPDIR sits in /tmp, not in the build folder: the link the tool
# makes there must fit a property value wherever the tree was checked out.
file(REMOVE_RECURSE ${WORK})
string(MD5 workHash "${WORK}")
string(SUBSTRING "${workHash}" 0 12 workHash)
set(tmp /tmp/tulo_pf_${workHash})
file(REMOVE_RECURSE ${tmp})
file(MAKE_DIRECTORY ${tmp})
set(dir ${WORK}/p)
string(LENGTH "${dir}" length)
if(length GREATER 119)
  message(FATAL_ERROR "skipped: the build folder's path is too long for a 120-byte DIR: ${dir}")
endif()
math(EXPR pad "119 - ${length}")
string(REPEAT "x" ${pad} padding)
set(dir "${dir}/${padding}")
string(LENGTH "${dir}" length)
if(NOT length EQUAL 120)
  message(FATAL_ERROR "DIR is ${length} bytes, not 120: ${dir}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmp} ${PROGRAM} ${ARGS} --profile ${dir}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--profile into a 120-byte path exited with ${rc}:\n${out}\n${err}")
endif()
if(err MATCHES "too long")
  message(FATAL_ERROR "a property was refused:\n${err}")
endif()
file(GLOB left RELATIVE ${dir} ${dir}/*)
list(LENGTH left count)
if(NOT count EQUAL 1 OR NOT left MATCHES "^tulo_trace_model1_pid[0-9]+")
  message(FATAL_ERROR "DIR should hold the timeline alone, holds: ${left}\n${out}")
endif()
file(SIZE ${dir}/${left} size)
if(size LESS 100)
  message(FATAL_ERROR "the timeline ${left} has only ${size} bytes")
endif()
if(NOT out MATCHES "timeline: ${dir}/${left}")
  message(FATAL_ERROR "the output does not name the timeline ${dir}/${left}:\n${out}")
endif()
file(GLOB tmpLeft ${tmp}/*)
file(REMOVE_RECURSE ${tmp})
if(tmpLeft)
  message(FATAL_ERROR "the private temporary folder was left: ${tmpLeft}")
endif()

# A TMPDIR of 100 bytes: no link in it fits a property value.
string(REPEAT "t" 60 long)
set(longTmp ${WORK}/${long})
string(LENGTH "${longTmp}" tmpLength)
if(tmpLength LESS 92)
  set(longTmp ${longTmp}/${long})
endif()
file(MAKE_DIRECTORY ${longTmp})
set(newDir ${dir}/new)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${longTmp} ${PROGRAM} ${ARGS}
                        --profile ${newDir}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "91 bytes")
  message(FATAL_ERROR "a folder no property can name should be refused with 2 and the limit, "
                      "got ${rc}:\n${out}\n${err}")
endif()
if(EXISTS ${newDir})
  message(FATAL_ERROR "the refused run left ${newDir}")
endif()
file(GLOB tmpLeft ${longTmp}/*)
if(tmpLeft)
  message(FATAL_ERROR "the refused run left ${tmpLeft}")
endif()
if(out MATCHES "requests" OR out MATCHES "steady")
  message(FATAL_ERROR "the refused run ran:\n${out}")
endif()
