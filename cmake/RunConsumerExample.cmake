# The consumer example against an installation of this build:
#   1. installs the product and, separately, the host stand-ins into a fresh
#      prefix inside WORK_DIR;
#   2. configures examples/consumer (a copy of it) with that prefix as the only
#      place to find packages, with the build's compiler and flags, and builds
#      it;
#   3. checks that nothing of the source tree or of the build tree's own
#      libraries is referenced by the consumer's build or its binaries;
#   4. runs the consumer (through the emulator in a cross build).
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

# Nothing from the source tree or the build tree other than the installation.
set(programs tulo_consumer)
if(EXISTS ${bin}/tulo_consumer_pc)
  list(APPEND programs tulo_consumer_pc)
endif()
file(GLOB_RECURSE build_files ${bin}/*.ninja ${bin}/Makefile ${bin}/CMakeCache.txt)
set(texts)
foreach(f IN LISTS build_files)
  file(READ ${f} text)
  string(APPEND texts "${text}\n")
endforeach()
if(NOT READELF)
  set(READELF readelf)
endif()
foreach(p IN LISTS programs)
  execute_process(COMMAND ${READELF} -d ${bin}/${p} OUTPUT_VARIABLE dyn)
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
  # Libraries come from the installation (the programs' run path) only; the
  # sample's DSP simulator is told its architecture as on a device.
  run("${p}" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=TULO_PROPERTY_FILE
      IVO_DSP_ARCH=host-simulator ${EMULATOR} ${bin}/${p})
endforeach()
message(STATUS "consumer example: built against ${prefix} and ran")
