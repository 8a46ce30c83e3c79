# Outside dependencies, all from Debian packages (scripts/install-deps.sh).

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

find_package(FlatBuffers CONFIG REQUIRED)
if(TULO_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(TULO_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
find_package(Threads REQUIRED)
