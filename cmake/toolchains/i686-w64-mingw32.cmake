# Windows x86 (32-bit) from Debian, with MinGW-w64: the -posix compilers,
# whose C++ library has std::thread (g++-mingw-w64-i686), MinGW's zlib
# (libz-mingw-w64-dev, whose i686 libz.a QVXZLIBINTF_STATIC_RUNTIME links),
# and 32-bit wine to run the test programs (wine32:i386, which needs i386
# among dpkg's architectures).
#
#   cmake -S . -B build-windows32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(qvx_mingw i686-w64-mingw32)
set(CMAKE_C_COMPILER ${qvx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qvx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${qvx_mingw}-windres)

# Headers and libraries from the MinGW tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${qvx_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs each test program through wine's 32-bit loader, which finds no
# DLL that the program does not bring (wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
