# What the MinGW-w64 toolchain files share (x86_64-w64-mingw32.cmake,
# i686-w64-mingw32.cmake), included once they have set qvx_mingw, the
# target's triplet, and CMAKE_SYSTEM_PROCESSOR: the -posix compilers, whose
# C++ library has std::thread, MinGW's tree for headers and libraries, and
# wine-run to run the test programs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${qvx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qvx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${qvx_mingw}-windres)

# Headers and libraries from the MinGW tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${qvx_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs each test program through wine, with the loader of the
# program's processor, which finds no DLL that the program does not bring
# (wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
