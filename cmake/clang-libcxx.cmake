# Clang 14 with LLVM's libc++, the compiler and C++ standard library of the
# Android NDK, on the host. Everything C++ in the build uses libc++, GoogleTest
# included (built from /usr/src/googletest, see the clang-libcxx preset).
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
