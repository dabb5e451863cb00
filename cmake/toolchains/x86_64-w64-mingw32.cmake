# Windows x64 from Debian, with MinGW-w64: the -posix compilers
# (g++-mingw-w64-x86-64), MinGW's zlib (libz-mingw-w64-dev, whose static
# libz.a QVXZLIBINTF_STATIC_RUNTIME links), and wine to run the test
# programs (wine, wine64).
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(qvx_mingw x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
