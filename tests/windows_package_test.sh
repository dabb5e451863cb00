#!/usr/bin/env bash
# windows_package_test.sh BUILD_DIR SOURCE_DIR
#
# Makes the zip of a MinGW-w64 build with cpack, into BUILD_DIR/packages,
# and uses it as a Windows user would: unpacked into an empty folder, its
# files looked for in their places, and its bin/qvxinflate.exe run from
# there under wine (cmake/toolchains/wine-run: no MinGW DLL on the search
# path, wine's zlib1.dll off) on the bundled samples.  WINEPREFIX is the
# caller's.
set -euo pipefail
build=$1 source=$2
wine_run=$source/cmake/toolchains/wine-run

fail() {
    echo "windows package test: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=$build/packages
rm -rf "$packages"

echo "cpack: the zip"
(cd "$build" && cpack -G ZIP -B "$packages" >/dev/null)
zips=("$packages"/QVXzlibIntf-*-win64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "cpack made no single QVXzlibIntf-*-win64.zip in $packages"
zip=${zips[0]}
echo "made $(basename "$zip")"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top=$work/unpacked/$(basename "$zip" .zip)
[ -d "$top" ] || fail "the zip has no top folder $(basename "$top")"

expect_file() { # PATH [SOURCE_PATH]
    [ -f "$top/$1" ] || fail "not in the zip: $1"
    [ $# -lt 2 ] || cmp -s "$top/$1" "$source/$2" || fail "$1 is not $2"
}
expect_file bin/QVXzlibIntfa.dll
expect_file bin/qvxinflate.exe
expect_file include/QVXzlibIntf.h QVXzlibIntf/QVXzlibIntf.h
expect_file lib/QVXzlibIntfa.dll.a
expect_file lib/cmake/QVXzlibIntf/QVXzlibIntfConfig.cmake
expect_file lib/cmake/QVXzlibIntf/QVXzlibIntfTargets.cmake
expect_file share/doc/QVXzlibIntf/README.md README.md
expect_file share/doc/QVXzlibIntf/LICENSE LICENSE
# bin/ holds the two files and nothing else: what it needs is in them.
shown=$(cd "$top/bin" && ls -A | tr '\n' ' ')
[ "$shown" = "QVXzlibIntfa.dll qvxinflate.exe " ] || fail "bin/ holds $shown"

echo "the unpacked bin/qvxinflate.exe on the samples"
cp "$source/examples/greeting.zz" "$source/examples/three-chunks.tvc" "$work/"
cd "$work"
"$wine_run" "$top/bin/qvxinflate.exe" inventor greeting.zz | cmp - "$source/examples/greeting.txt" ||
    fail "qvxinflate.exe inventor greeting.zz is not greeting.txt"
"$wine_run" "$top/bin/qvxinflate.exe" torvane three-chunks.tvc |
    cmp - <(cat "$source"/examples/three-chunks/{1,2,3}.txt) ||
    fail "qvxinflate.exe torvane three-chunks.tvc is not the three files"
"$wine_run" "$top/bin/qvxinflate.exe" -V | grep -q "^qvxinflate " || fail "qvxinflate.exe -V printed no version"
echo "windows package test passed"
