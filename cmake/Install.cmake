# Installation.
#
# Product (cmake --install <build> [--prefix <dir>]):
#   <libdir>/libtulo_ud_dsp.so, <libdir>/libtulo_profiler.so    component tulo_runtime
#   <includedir>/tulo/...  the public headers and every project header they
#                          include (interfaces/, common/ when included)
#   <libdir>/cmake/tulo/   tuloConfig.cmake (targets tulo::ud_dsp and
#                          tulo::profiler), tuloConfigVersion.cmake
#   <libdir>/pkgconfig/    tulo_ud_dsp.pc, tulo_profiler.pc
#                                                     component tulo_development
# Host stand-ins (only when asked for: --component tulo_host_standins): the
# Linux stand-ins of the outside libraries the product needs at run time
# (model and OS libraries of the host runtime, DSP access layer with its
# simulator, firmware graph parser, CPU kernels, property store, host log),
# the sample model, their headers, the model runner <bindir>/tulo_run
# (installed from tools/CMakeLists.txt), the package tulo_host_standins and
# the pkg-config file tulo_host.pc. Never part of a device installation.
#
# For a device, install stripped: cmake --install <build> --prefix <dir> --strip
include(CMakePackageConfigHelpers)

set(TULO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(TULO_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/tulo)
set(TULO_STANDINS_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/tulo_host_standins)

# tulo_header_closure(<out var> <header>...): the headers given and every
# project header they include, transitively (paths relative to the source
# root, the form the project's #include "..." lines use).
function(tulo_header_closure out)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${included})
        message(FATAL_ERROR "${header} includes \"${included}\", which is not a header of the project")
      endif()
      list(APPEND todo ${included})
    endforeach()
  endwhile()
  # Reconfigure when an installed header changes what it includes.
  list(TRANSFORM seen PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE paths)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${paths})
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# tulo_install_headers(<headers> DESTINATION <dir> COMPONENT <c> [EXCLUDE_FROM_ALL])
function(tulo_install_headers)
  cmake_parse_arguments(H "EXCLUDE_FROM_ALL" "DESTINATION;COMPONENT" "HEADERS" ${ARGN})
  set(extra)
  if(H_EXCLUDE_FROM_ALL)
    set(extra EXCLUDE_FROM_ALL)
  endif()
  foreach(header IN LISTS H_HEADERS)
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${H_DESTINATION}/${dir}
            COMPONENT ${H_COMPONENT} ${extra})
  endforeach()
endfunction()

# What a host includes: the driver interface and front, the records the
# exported pipeline functions take, the pipeline functions, the profiler's C
# API and front ends, the stopwatch and the capability registry.
set(TULO_PUBLIC_HEADERS
  ud/user_driver.h
  ud/dsp_user_driver.h
  ud/dsp/dsp_records.h
  ud/dsp/dsp_pipeline.h
  profiler/profile_c_api.h
  profiler/halvec_nn_profiler.h
  profiler/tulo_profiler.h
  platform/capabilities.h
)
tulo_header_closure(TULO_INSTALLED_HEADERS ${TULO_PUBLIC_HEADERS})

# Installed libraries find their outside libraries next to them (on this host
# the stand-ins, when installed) and Debian's liblog, which Debian keeps out of
# the loader's search path in <libdir>/<triplet>/android (TULO_LIBLOG_DIR). A
# device build leaves library lookup to the platform.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Android")
  set(TULO_INSTALL_RPATH "$ORIGIN" ${TULO_LIBLOG_DIR})
  set_target_properties(tulo_ud_dsp tulo_profiler tulo_model tulo_osal qvr_dsp_dal
    qvr_dsp_fw_graph_parser qvr_dsp_kernels_cpu tulo_host_cutils tulo_host_log
    PROPERTIES INSTALL_RPATH "${TULO_INSTALL_RPATH}")
endif()

install(TARGETS tulo_profiler tulo_ud_dsp
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tulo_runtime)
tulo_install_headers(HEADERS ${TULO_INSTALLED_HEADERS}
  DESTINATION ${TULO_INSTALL_HEADERDIR} COMPONENT tulo_development)
# The package's imported targets are written out in tuloConfig.cmake.in rather than generated
# with install(EXPORT): an export set would have to carry the outside
# libraries the product links privately (the host runtime's, the vendor's,
# the platform's), and those are the integrator's, not ours.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tuloConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tuloConfig.cmake
  INSTALL_DESTINATION ${TULO_INSTALL_CMAKEDIR}/tulo
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# The exported surface changes only with a major version (the version nodes
# of the version scripts): any 1.x satisfies a request for 1.y with y <= x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tuloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tuloConfig.cmake
              ${PROJECT_BINARY_DIR}/package/tuloConfigVersion.cmake
  DESTINATION ${TULO_INSTALL_CMAKEDIR}/tulo COMPONENT tulo_development)

# A libc++ build passes its standard library on to hosts (package targets and
# pkg-config flags alike); libstdc++ is the compilers' default here.
if(TULO_CXX_STDLIB STREQUAL "libc++")
  set(TULO_STDLIB_FLAGS "-stdlib=libc++")
  set(TULO_PC_STDLIB_FLAGS " -stdlib=libc++")
else()
  set(TULO_STDLIB_FLAGS "")
  set(TULO_PC_STDLIB_FLAGS "")
endif()

# pkg-config files, relocatable: the prefix is found from the file's place.
file(RELATIVE_PATH TULO_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" TULO_PC_TO_PREFIX "${TULO_PC_TO_PREFIX}")
foreach(pc tulo_ud_dsp tulo_profiler)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT tulo_development)
endforeach()

# Host stand-ins.
install(TARGETS tulo_model tulo_osal qvr_dsp_dal qvr_dsp_fw_graph_parser qvr_dsp_kernels_cpu
                tulo_host_cutils tulo_host_log
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tulo_host_standins EXCLUDE_FROM_ALL)
install(TARGETS tulo_sample_model tulo_test_support
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/tulo_host_standins
  COMPONENT tulo_host_standins EXCLUDE_FROM_ALL)
tulo_header_closure(_standin_headers tests/support/sample_model.h host/log/include/tulo_host_log.h)
list(REMOVE_ITEM _standin_headers ${TULO_INSTALLED_HEADERS})
tulo_install_headers(HEADERS ${_standin_headers} DESTINATION ${TULO_STANDINS_HEADERDIR}
  COMPONENT tulo_host_standins EXCLUDE_FROM_ALL)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tulo_host_standinsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tulo_host_standinsConfig.cmake
  INSTALL_DESTINATION ${TULO_INSTALL_CMAKEDIR}/tulo_host_standins
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tulo_host_standinsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ExactVersion)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tulo_host.pc.in ${PROJECT_BINARY_DIR}/package/tulo_host.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tulo_host.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT tulo_host_standins EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/package/tulo_host_standinsConfig.cmake
              ${PROJECT_BINARY_DIR}/package/tulo_host_standinsConfigVersion.cmake
  DESTINATION ${TULO_INSTALL_CMAKEDIR}/tulo_host_standins
  COMPONENT tulo_host_standins EXCLUDE_FROM_ALL)
