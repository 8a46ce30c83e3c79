# Outside dependencies, all from Debian packages (scripts/install-deps.sh).

# The C++ standard library (libstdc++, or libc++ in the clang-libcxx preset):
# the exported-symbol lists and the package files name it, and a host must use
# the same one.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <cstddef>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() { return 0; }" TULO_WITH_LIBCXX)
if(TULO_WITH_LIBCXX)
  set(TULO_CXX_STDLIB libc++)
else()
  set(TULO_CXX_STDLIB libstdc++)
endif()

# Android liblog: Debian ships the AOSP library under <libdir>/android and its
# headers under /usr/include/android, so <android/log.h> resolves from there.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_tulo_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
elseif(CMAKE_CROSSCOMPILING)
  set(_tulo_multiarch ${TULO_TARGET_TRIPLET})
else()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
                  OUTPUT_VARIABLE _tulo_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

find_library(TULO_LIBLOG NAMES log
             PATHS /usr/lib/${_tulo_multiarch}/android NO_DEFAULT_PATH REQUIRED)
find_path(TULO_LIBLOG_INCLUDE NAMES android/log.h
          PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
add_library(android_log SHARED IMPORTED GLOBAL)
set_target_properties(android_log PROPERTIES
  IMPORTED_LOCATION ${TULO_LIBLOG}
  INTERFACE_INCLUDE_DIRECTORIES ${TULO_LIBLOG_INCLUDE})
get_filename_component(TULO_LIBLOG_DIR ${TULO_LIBLOG} DIRECTORY)
list(APPEND CMAKE_BUILD_RPATH ${TULO_LIBLOG_DIR})

# FlexBuffers, header only: the libraries must not need libflatbuffers.so at
# run time (no phone carries it). The one symbol the headers take from the
# library is the classic-locale instance behind locale-independent number
# parsing (strtoull_l/strtod_l); FLATBUFFERS_LOCALE_INDEPENDENT=0 leaves it out
# and uses strtoull/strtod. The parameter reader converts text to numbers only
# as integers (a string value read with AsUInt64), which no locale changes.
find_package(FlatBuffers CONFIG REQUIRED)
add_library(tulo_flexbuffers INTERFACE)
target_include_directories(tulo_flexbuffers SYSTEM INTERFACE
  $<TARGET_PROPERTY:flatbuffers::flatbuffers_shared,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(tulo_flexbuffers INTERFACE FLATBUFFERS_LOCALE_INDEPENDENT=0)

# GoogleTest. Debian's libgtest is built against libstdc++; a build with
# another standard library (clang-libcxx preset) compiles it from Debian's own
# source (package googletest) with the project's compiler and flags.
set(TULO_GTEST_SOURCE_DIR "" CACHE PATH
    "Build GoogleTest from this source tree (e.g. /usr/src/googletest) instead of using the installed one")
if(TULO_BUILD_TESTS)
  if(TULO_GTEST_SOURCE_DIR)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${TULO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
    foreach(_t gtest gtest_main gmock gmock_main)
      # Not our code: its warnings are not our errors.
      target_compile_options(${_t} PRIVATE -w)
      if(NOT TARGET GTest::${_t})
        add_library(GTest::${_t} ALIAS ${_t})
      endif()
    endforeach()
  else()
    find_package(GTest CONFIG REQUIRED)
  endif()
endif()
if(TULO_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
find_package(Threads REQUIRED)

# nlohmann-json, header only: the model runner reads model JSON with it, and
# the tests read the profiler's trace files back with it. A build that has
# either needs it.
if(TULO_BUILD_TOOLS OR TULO_BUILD_TESTS)
  find_package(nlohmann_json 3 QUIET)
  if(NOT nlohmann_json_FOUND)
    message(FATAL_ERROR "nlohmann-json 3 was not found; the tools and the tests need it. "
                        "Install the Debian package nlohmann-json3-dev (scripts/install-deps.sh "
                        "installs it), or configure with -DTULO_BUILD_TOOLS=OFF "
                        "-DTULO_BUILD_TESTS=OFF.")
  endif()
endif()
