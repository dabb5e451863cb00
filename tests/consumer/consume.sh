#!/usr/bin/env bash
# consume.sh TREE WORK CXX [TOOLCHAIN_FILE [CXXFLAGS [LDFLAGS [EMULATOR]]]]
#
# Builds the host of this folder against the installed tree TREE (the
# folder that holds include/ and lib/) as other projects would, with zlib
# unfindable, and runs it: once with CMake through find_package, once with
# CXX and the flags pkg-config gives.  The tree must be all they need: CMake
# may not find zlib's package, pkg-config looks in the tree's own .pc folder
# only, and the first zlib.h on the include path stops the compile.  The
# builds go in the new folder WORK.  A cross build passes its toolchain file
# and flags, and the emulator (blank-separated words) that runs its
# programs.  A Windows tree (bin/QVXzlibIntfa.dll) has its DLLs (the
# module's, and on x86 GCC's runtime) copied beside each program, where
# Windows looks for them.
set -euo pipefail
tree=$1 work=$2 cxx=$3 toolchain=${4:-} cxxflags=${5:-} ldflags=${6:-}
read -r -a emulator <<<"${7:-}"
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "consume.sh: $*" >&2
    exit 1
}

# The one file NAME under the tree.
find_one() { # NAME
    local found
    found=$(find "$tree" -name "$1")
    if [ -z "$found" ] || [ "$(wc -l <<<"$found")" -ne 1 ]; then
        fail "no single $1 in $tree"
    fi
    printf '%s\n' "$found"
}

# Runs COMMAND, showing its output only when it fails.
quietly() { # COMMAND...
    local output
    output=$("$@" 2>&1) || {
        printf '%s\n' "$output" >&2
        fail "failed: $*"
    }
}

# Runs PROGRAM, through the emulator if there is one, and checks its output
# (a Windows program's standard output ends its line with a CR too).
expect_greeting() { # PROGRAM
    local output
    output=$("${emulator[@]}" "$1" | tr -d '\r') || fail "$1 failed"
    [ "$output" = "hello, host" ] || fail "$1 printed '$output', not 'hello, host'"
}

cmake_dir=$(dirname "$(find_one QVXzlibIntfConfig.cmake)")
pc_dir=$(dirname "$(find_one QVXzlibIntf.pc)")
if grep -n ZLIB "$cmake_dir"/*.cmake; then
    fail "the CMake package in $cmake_dir names zlib"
fi
if grep -n '^Requires.*zlib' "$pc_dir/QVXzlibIntf.pc"; then
    fail "$pc_dir/QVXzlibIntf.pc requires zlib"
fi

dll=$tree/bin/QVXzlibIntfa.dll
exe=
[ -f "$dll" ] && exe=.exe
mkdir "$work"
mkdir "$work/no-zlib"
echo '#error "a host of QVXzlibIntf does not need zlib.h"' >"$work/no-zlib/zlib.h"

echo "find_package consumer, zlib unfindable"
# The Windows toolchain file has find_package look under MinGW's tree only:
# the package is named there by its folder.
found_by=(-DCMAKE_PREFIX_PATH="$tree")
[ -z "$exe" ] || found_by+=(-DQVXzlibIntf_DIR="$cmake_dir")
# CMake takes the flags from the environment on top of the toolchain's.
CXXFLAGS="$cxxflags -I$work/no-zlib" LDFLAGS=$ldflags quietly cmake -S "$here" -B "$work/cmake" -G Ninja \
    -DCMAKE_CXX_COMPILER="$cxx" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} "${found_by[@]}" \
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON --no-warn-unused-cli
found=$(sed -n 's/^QVXzlibIntf_DIR:[A-Z]*=//p' "$work/cmake/CMakeCache.txt")
[ "$found" -ef "$cmake_dir" ] || fail "find_package found the package in $found, not in $cmake_dir"
quietly cmake --build "$work/cmake"
[ -z "$exe" ] || cp "$tree"/bin/*.dll "$work/cmake/"
expect_greeting "$work/cmake/consumer$exe"

echo "pkg-config consumer, zlib unfindable"
flags=$(env -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR="$pc_dir" \
    pkg-config --cflags --libs QVXzlibIntf)
mkdir "$work/pkg-config"
runpath=()
[ -n "$exe" ] || runpath=("-Wl,-rpath,$(dirname "$(find_one libQVXzlibIntfa.so)")")
# shellcheck disable=SC2086 # the flags are words
"$cxx" $cxxflags -I"$work/no-zlib" -std=c++17 "$here/consumer.cpp" $flags $ldflags "${runpath[@]}" \
    -o "$work/pkg-config/consumer$exe"
[ -z "$exe" ] || cp "$tree"/bin/*.dll "$work/pkg-config/"
expect_greeting "$work/pkg-config/consumer$exe"
