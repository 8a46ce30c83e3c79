#!/bin/sh
# The consumer example built with pkg-config alone (no CMake package) against
# an installation of a build: the recipe README.md gives, whose lines between
# "recipe begin" and "recipe end" the test consumer_example runs as they are
# and finds in README.md. Run from the source root:
#   BUILD=build/default PREFIX=/tmp/tulo CXX=c++ sh examples/consumer/pkg-config.sh
#   /tmp/tulo/tulo_consumer
set -eu
: "${BUILD:?the build folder}" "${PREFIX:?the installation prefix}" "${CXX:?the compiler}"
# recipe begin
cmake --install "$BUILD" --prefix "$PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" --component tulo_host_standins
export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
$CXX -std=c++17 examples/consumer/main.cpp $(pkg-config --cflags --libs tulo_host) -o "$PREFIX/tulo_consumer"
# recipe end
