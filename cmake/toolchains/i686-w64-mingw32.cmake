# Windows x86 (32-bit) from Debian, with MinGW-w64: the -posix compilers
# (g++-mingw-w64-i686), MinGW's zlib (libz-mingw-w64-dev, whose i686 libz.a
# QVXZLIBINTF_STATIC_RUNTIME links), and 32-bit wine to run the test
# programs (wine32:i386, which needs i386 among dpkg's architectures).
#
#   cmake -S . -B build-windows32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(qvx_mingw i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
