#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR CXX [TOOLCHAIN_FILE [CXXFLAGS [LDFLAGS [EMULATOR]]]]
#
# Installs the built tree into a temporary prefix, then uses it as others
# would: a host built through find_package and one through pkg-config, with
# zlib unfindable (tests/consumer/consume.sh), and the installed qvxinflate
# on the bundled samples, with its man page and bash completion.  A cross
# build passes its toolchain file and flags, so that the consumers are built
# alike, and the emulator (blank-separated words) that runs its programs.
set -euo pipefail
build=$1 source=$2 cxx=$3 toolchain=${4:-} cxxflags=${5:-} ldflags=${6:-} emulator_words=${7:-}
read -r -a emulator <<<"$emulator_words"
# Runs a program of the build, through the emulator if there is one.
run() { "${emulator[@]}" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

"$source/tests/consumer/consume.sh" "$prefix" "$work/consumers" "$cxx" "$toolchain" "$cxxflags" "$ldflags" "$emulator_words"

echo "installed qvxinflate on the samples"
run "$prefix/bin/qvxinflate" inventor "$source/examples/greeting.zz" | cmp - "$source/examples/greeting.txt"
run "$prefix/bin/qvxinflate" torvane "$source/examples/three-chunks.tvc" |
    cmp - <(cat "$source"/examples/three-chunks/{1,2,3}.txt)

echo "qvxinflate's man page and bash completion"
expect_installed() { # PREFIX_PATH SOURCE_PATH
    if [ ! -f "$prefix/$1" ]; then
        echo "not installed: $1" >&2
        exit 1
    fi
    cmp "$prefix/$1" "$source/$2"
}
expect_installed share/man/man1/qvxinflate.1 docs/qvxinflate.1
expect_installed share/bash-completion/completions/qvxinflate tools/qvxinflate.bash-completion
bash --norc --noprofile -c 'source "$1" && complete -p qvxinflate' bash \
    "$prefix/share/bash-completion/completions/qvxinflate" >/dev/null
echo "install test passed"
