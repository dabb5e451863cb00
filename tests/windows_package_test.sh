#!/usr/bin/env bash
# windows_package_test.sh BUILD_DIR SOURCE_DIR
#
# Makes the zip of a MinGW-w64 build with cpack, into BUILD_DIR/packages,
# and uses it as a Windows user would: unpacked into an empty folder, its
# files looked for in their places, a host built against it with zlib
# unfindable, and its bin/qvxinflate.exe run from there under wine
# (cmake/toolchains/wine-run: no MinGW DLL on the search path, wine's
# zlib1.dll off) on the bundled samples.  WINEPREFIX is the caller's.
set -euo pipefail
build=$1 source=$2
wine_run=$source/cmake/toolchains/wine-run

test_name="windows package test"
# shellcheck source=tests/package_support.sh
. "$(dirname "$0")/package_support.sh"

echo "cpack: the zip"
make_packages ZIP
zip=$(made_package "QVXzlibIntf-*-win64.zip")
echo "made $(basename "$zip")"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top=$work/unpacked/$(basename "$zip" .zip)
[ -d "$top" ] || fail "the zip has no top folder $(basename "$top")"

expect_file "$top" bin/QVXzlibIntfa.dll
expect_file "$top" bin/qvxinflate.exe
expect_file "$top" include/QVXzlibIntf.h QVXzlibIntf/QVXzlibIntf.h
expect_file "$top" lib/QVXzlibIntfa.dll.a
expect_file "$top" lib/cmake/QVXzlibIntf/QVXzlibIntfConfig.cmake
expect_file "$top" lib/cmake/QVXzlibIntf/QVXzlibIntfTargets.cmake
expect_file "$top" share/doc/QVXzlibIntf/README.md README.md
expect_file "$top" share/doc/QVXzlibIntf/LICENSE LICENSE
# bin/ holds the two files and nothing else: what it needs is in them.
shown=$(cd "$top/bin" && ls -A | tr '\n' ' ')
[ "$shown" = "QVXzlibIntfa.dll qvxinflate.exe " ] || fail "bin/ holds $shown"

echo "a host built against the unpacked zip, with zlib unfindable"
# With the C++ runtime linked in, as it runs without MinGW's DLLs; its
# import library is no static library, which -static would take.
expect_host_builds "$top" "$wine_run" "-static-libgcc -static-libstdc++"

echo "the unpacked bin/qvxinflate.exe on the samples"
expect_samples_decompressed "$wine_run" "$top/bin/qvxinflate.exe"
"$wine_run" "$top/bin/qvxinflate.exe" -V | grep -q "^qvxinflate " || fail "qvxinflate.exe -V printed no version"
echo "windows package test passed"
