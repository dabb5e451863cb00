# 64-bit IBM Z Linux, big-endian, on an x86_64 Debian machine: the cross
# compilers (g++-s390x-linux-gnu), qemu-user to run the test programs, and
# Debian's s390x zlib unpacked into a folder of its own
# (QVXZLIBINTF_S390X_ZLIB_ROOT): zlib1g-dev:s390x cannot be installed beside
# the host's zlib when their versions differ.  scripts/deps s390x makes that
# folder and installs the rest.
#
#   cmake -S . -B build-s390x -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(qvx_target s390x-linux-gnu)
set(CMAKE_C_COMPILER ${qvx_target}-gcc)
set(CMAKE_CXX_COMPILER ${qvx_target}-g++)

set(QVXZLIBINTF_S390X_ZLIB_ROOT /opt/qvxzlibintf/s390x-linux-gnu-zlib CACHE PATH
    "Where scripts/deps unpacked Debian's s390x zlib (zlib1g, zlib1g-dev)")
set(qvx_zlib_libdir ${QVXZLIBINTF_S390X_ZLIB_ROOT}/lib/${qvx_target})
if(NOT EXISTS ${qvx_zlib_libdir}/libz.so.1)
    message(FATAL_ERROR "no s390x zlib in ${QVXZLIBINTF_S390X_ZLIB_ROOT}: run scripts/deps s390x")
endif()
set(ZLIB_INCLUDE_DIR ${QVXZLIBINTF_S390X_ZLIB_ROOT}/usr/include CACHE PATH "")
set(ZLIB_LIBRARY ${QVXZLIBINTF_S390X_ZLIB_ROOT}/usr/lib/${qvx_target}/libz.so CACHE FILEPATH "")
# A program linked against a library that needs libz.so.1 finds it there.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${qvx_zlib_libdir}")
endforeach()

# Look for libraries in the s390x folders only, never in the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${qvx_target})
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# CTest runs each test program under qemu, with the cross toolchain's
# folder as the target's root (its dynamic loader, C and C++ libraries) and
# zlib's folder on the loader's search path.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-s390x -L /usr/${qvx_target} -E LD_LIBRARY_PATH=${qvx_zlib_libdir})
