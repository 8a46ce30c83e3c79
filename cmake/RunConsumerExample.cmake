# The consumer example against an installation of this build, both ways:
#   1. installs the product and, separately, the host stand-ins into a fresh
#      prefix inside WORK_DIR; configures examples/consumer (a copy of it)
#      with that prefix as the only place to find packages, with the build's
#      compiler and flags, and builds it (tulo_consumer);
#   2. runs the pkg-config recipe, examples/consumer/pkg-config.sh, into a
#      second prefix (tulo_consumer_pc), and checks that README.md gives the
#      recipe's command lines as they are;
#   3. checks that nothing of the source tree or of the build tree's own
#      libraries is referenced by the consumer's builds or its binaries;
#   4. runs both programs (through the emulator in a cross build): at their
#      default level they write nothing to stderr; with ANDROID_LOG_TAGS=*:i
#      they write the driver's INFO lines, each once, with no blank line.
#
# cmake -DBUILD_DIR= -DEXAMPLE_DIR= -DWORK_DIR= -DSOURCE_DIR= -DGENERATOR=
#       [-DTOOLCHAIN_FILE=] [-DCXX_COMPILER= -DCXX_FLAGS=] [-DBUILD_TYPE=]
#       [-DEMULATOR=] [-DREADELF=] -P RunConsumerExample.cmake
cmake_minimum_required(VERSION 3.25)

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer example: ${step} failed (${rc})")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(pc_prefix ${WORK_DIR}/pc_prefix)
set(src ${WORK_DIR}/src)
set(bin ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

message(STATUS "== install into ${prefix}")
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run("install of the host stand-ins"
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component tulo_host_standins)

message(STATUS "== configure and build the consumer against ${prefix} only")
file(COPY ${EXAMPLE_DIR}/ DESTINATION ${src})
set(args -S ${src} -B ${bin} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
if(BUILD_TYPE)
  list(APPEND args -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
endif()
if(TOOLCHAIN_FILE)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  list(APPEND args -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
endif()
run("configure" ${CMAKE_COMMAND} ${args})
run("build" ${CMAKE_COMMAND} --build ${bin})

message(STATUS "== the pkg-config recipe into ${pc_prefix}")
# The recipe is run as README.md gives it: the compiler is the build's (its
# own flags, -stdlib=libc++ say, come from the pkg-config files).
set(recipe ${EXAMPLE_DIR}/pkg-config.sh)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_LIBDIR
                        BUILD=${BUILD_DIR} PREFIX=${pc_prefix} CXX=${CXX_COMPILER} sh ${recipe}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer example: the pkg-config recipe ${recipe} failed (${rc})")
endif()
file(STRINGS ${recipe} recipe_lines)
set(in_recipe FALSE)
set(block "")
foreach(line IN LISTS recipe_lines)
  if(line STREQUAL "# recipe end")
    set(in_recipe FALSE)
  elseif(in_recipe)
    string(APPEND block "${line}\n")
  elseif(line STREQUAL "# recipe begin")
    set(in_recipe TRUE)
  endif()
endforeach()
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "${block}" at)
if(block STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "consumer example: README.md does not give the pkg-config recipe of "
                      "${recipe} as it is:\n${block}")
endif()

# Nothing from the source tree or the build tree other than the installation.
set(programs ${bin}/tulo_consumer ${pc_prefix}/tulo_consumer)
file(GLOB_RECURSE build_files ${bin}/*.ninja ${bin}/Makefile ${bin}/CMakeCache.txt
     ${pc_prefix}/lib/pkgconfig/*.pc)
set(texts)
foreach(f IN LISTS build_files)
  file(READ ${f} text)
  string(APPEND texts "${text}\n")
endforeach()
if(NOT READELF)
  set(READELF readelf)
endif()
foreach(p IN LISTS programs)
  execute_process(COMMAND ${READELF} -d ${p} OUTPUT_VARIABLE dyn)
  string(APPEND texts "${dyn}\n")
  string(REGEX MATCH "R(UN)?PATH[^\n]*" runpath "${dyn}")
  message(STATUS "${p}: ${runpath}")
endforeach()
foreach(dir ud profiler platform interfaces common host tests)
  list(APPEND forbidden ${SOURCE_DIR}/${dir}/)
endforeach()
list(APPEND forbidden ${BUILD_DIR}/lib/ ${BUILD_DIR}/lib: ${BUILD_DIR}/tests/ ${BUILD_DIR}/bin/
     ${BUILD_DIR}/package/)
foreach(f IN LISTS forbidden)
  string(FIND "${texts}" "${f}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "consumer example: its build refers to ${f}, outside the installation")
  endif()
endforeach()

message(STATUS "== run")
foreach(p IN LISTS programs)
  # Libraries come from the installation (the programs' run path) only.
  set(env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=TULO_PROPERTY_FILE
      --unset=IVO_DSP_ARCH)
  execute_process(COMMAND ${env} --unset=ANDROID_LOG_TAGS ${EMULATOR} ${p}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer example: ${p} failed (${rc}):\n${err}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "consumer example: ${p} wrote to stderr at its default level:\n${err}")
  endif()
  execute_process(COMMAND ${env} "ANDROID_LOG_TAGS=*:i" ${EMULATOR} ${p}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  string(REGEX MATCHALL "(^|\n)TULO I [^\n]*Init:[0-9]+: \\(\\+\\)\n" init "${err}")
  string(FIND "${err}" "\n\n" blank)
  if(NOT rc EQUAL 0 OR NOT init OR NOT blank EQUAL -1 OR err MATCHES "^\n")
    message(FATAL_ERROR "consumer example: ${p} with ANDROID_LOG_TAGS=*:i (${rc}): expected "
                        "the driver's INFO lines, each once, and no blank line:\n${err}")
  endif()
endforeach()
message(STATUS "consumer example: built against ${prefix} and ${pc_prefix} both ways and ran")
