# Windows x64 from Debian, with MinGW-w64: the -posix compilers, whose C++
# library has std::thread (g++-mingw-w64-x86-64), MinGW's zlib
# (libz-mingw-w64-dev, whose static libz.a QVXZLIBINTF_STATIC_RUNTIME links),
# and wine to run the test programs (wine, wine64).
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(qvx_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${qvx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qvx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${qvx_mingw}-windres)

# Headers and libraries from the MinGW tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${qvx_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs each test program through wine, which finds no DLL that the
# program does not bring (wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
