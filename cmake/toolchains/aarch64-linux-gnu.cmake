# 64-bit Arm Linux on an x86_64 Debian machine: the cross compilers
# (g++-aarch64-linux-gnu), the arm64 zlib of Debian's multiarch in
# /usr/lib/aarch64-linux-gnu (zlib1g-dev:arm64), and qemu-user to run the
# test programs.  scripts/deps aarch64 installs them.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(qvx_target aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${qvx_target}-gcc)
set(CMAKE_CXX_COMPILER ${qvx_target}-g++)

# Look for libraries in the arm64 folders only, never in the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${qvx_target})
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# CTest runs each test program under qemu, with the cross toolchain's
# folder as the target's root, so that the dynamic loader and the C and C++
# libraries are the ones the programs were linked with.  The C library is
# named first on the search path as well: the multiarch one that
# zlib1g:arm64 brings along in /lib/aarch64-linux-gnu may be of another
# build than that loader.  zlib itself comes from there.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64 -L /usr/${qvx_target} -E LD_LIBRARY_PATH=/usr/${qvx_target}/lib)
