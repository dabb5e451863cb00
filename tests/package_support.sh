# package_support.sh: what the package tests share, sourced by
# package_test.sh and windows_package_test.sh after they set test_name,
# build (the build folder) and source (the source tree).  It makes a
# scratch folder, work, removed on exit, and empties build/packages, where
# cpack puts the packages.
# shellcheck shell=bash
: "${test_name:?}" "${build:?}" "${source:?}"

fail() {
    echo "$test_name: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=$build/packages
rm -rf "$packages"

# Runs cpack with GENERATORS (a ;-separated list) into FOLDER, by default
# packages.
make_packages() { # GENERATORS [FOLDER]
    (cd "$build" && cpack -G "$1" -B "${2:-$packages}" >/dev/null)
}

# Prints the path of the one package that PATTERN names in FOLDER, by
# default packages.
made_package() { # PATTERN [FOLDER]
    local folder=${2:-$packages}
    # shellcheck disable=SC2206 # PATTERN is a glob, to be expanded here
    local found=("$folder"/$1)
    if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
        fail "cpack made no single $1 in $folder"
    fi
    printf '%s\n' "${found[0]}"
}

# A file of the unpacked tree ROOT, the same bytes as the source tree's
# SOURCE_PATH when one is given (through zcat when the tree's file is
# gzipped).
expect_file() { # ROOT PATH [SOURCE_PATH]
    [ -f "$1/$2" ] || fail "not in the package: $2"
    [ $# -lt 3 ] && return
    case $2 in
    *.gz) zcat "$1/$2" | cmp -s - "$source/$3" ;;
    *) cmp -s "$1/$2" "$source/$3" ;;
    esac || fail "$2 is not $3"
}

# Runs COMMAND (an unpacked qvxinflate, with what starts it before it) on
# copies of the bundled samples, named by relative paths from their folder,
# which any platform's program can open.
expect_samples_decompressed() { # COMMAND...
    local samples=$work/samples
    mkdir -p "$samples"
    cp "$source/examples/greeting.zz" "$source/examples/three-chunks.tvc" "$samples/"
    (
        cd "$samples" || exit
        "$@" inventor greeting.zz | cmp -s - "$source/examples/greeting.txt" ||
            fail "$* inventor greeting.zz is not greeting.txt"
        "$@" torvane three-chunks.tvc | cmp -s - <(cat "$source"/examples/three-chunks/{1,2,3}.txt) ||
            fail "$* torvane three-chunks.tvc is not the three files"
    )
}

# The value of the build's cache entry NAME.
cached() { # NAME
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

# Builds the host of tests/consumer against the unpacked tree TREE, with
# zlib unfindable, and runs it (through EMULATOR, blank-separated words):
# with the build's compiler (which a toolchain file leaves out of the
# cache), toolchain file and flags, and LDFLAGS on top.
expect_host_builds() { # TREE [EMULATOR [LDFLAGS]]
    local compiler toolchain cxxflags ldflags
    compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)
    toolchain=$(cached CMAKE_TOOLCHAIN_FILE)
    cxxflags=$(cached CMAKE_CXX_FLAGS)
    ldflags="$(cached CMAKE_EXE_LINKER_FLAGS) ${3:-}"
    "$source/tests/consumer/consume.sh" "$1" "$(mktemp -d -p "$work")/hosts" \
        "$compiler" "$toolchain" "$cxxflags" "$ldflags" "${2:-}" ||
        fail "no host builds against $1 alone"
}
