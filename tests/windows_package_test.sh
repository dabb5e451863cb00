#!/usr/bin/env bash
# windows_package_test.sh BUILD_DIR SOURCE_DIR [FLAVOUR]
#
# Makes the zip of a MinGW-w64 build, x64 or x86, of FLAVOUR
# (QVXZLIBINTF_WINDOWS_FLAVOUR: mingw, the default, or msvc) with cpack,
# into BUILD_DIR/packages, and uses it as a Windows user would: unpacked
# into an empty folder, its files looked for in their places, and run from
# there under wine (cmake/toolchains/wine-run: no MinGW DLL on the search
# path, wine's zlib1.dll off).  The unpacked DLL is driven by the build's
# test hosts (tests/windows_hosts/) on the case tables, written afresh, and
# within a limited address space: for the mingw zip, MinGW-w64 hosts on
# msvcrt.dll and on the UCRT, and a host built against the zip with zlib
# unfindable runs, and its bin/qvxinflate.exe decompresses the bundled
# samples; for the msvc zip, Visual C++-ABI hosts on the UCRT, on
# msvcr100.dll and on the debug UCRT, and its CMake package is found as a
# Visual Studio project finds it.  WINEPREFIX is the caller's.
set -euo pipefail
build=$1 source=$2 flavour=${3:-mingw}
wine_run=$source/cmake/toolchains/wine-run

test_name="windows package test ($flavour)"
# shellcheck source=tests/package_support.sh
. "$(dirname "$0")/package_support.sh"

# The processor the build is for, as its DLL's header gives it, and GCC's
# runtime DLLs, which the DLL of a GCC flavour imports on x86 and its zip
# holds beside it (the build's QVX_GCC_RUNTIME_DLLS).
case $("$(cached CMAKE_OBJDUMP)" -f "$build/bin/QVXzlibIntfa.dll" | sed -n 's/.*file format //p') in
pei-x86-64) system=win64 ;;
pei-i386) system=win32 ;;
*) fail "$build/bin/QVXzlibIntfa.dll is for neither x64 nor x86" ;;
esac
gcc_runtime=$(cached QVX_GCC_RUNTIME_DLLS | tr ';' '\n' | LC_ALL=C sort | awk 'NF { printf "%s ", $0 }')
case $flavour in
mingw) suffix=$system ;;
msvc) suffix=$system-$flavour ;;
*) fail "no flavour $flavour" ;;
esac

echo "cpack: the zip"
make_packages ZIP
zip=$(made_package "QVXzlibIntf-*-$suffix.zip")
echo "made $(basename "$zip")"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top=$work/unpacked/$(basename "$zip" .zip)
[ -d "$top" ] || fail "the zip has no top folder $(basename "$top")"

expect_file "$top" bin/QVXzlibIntfa.dll
expect_file "$top" include/QVXzlibIntf.h QVXzlibIntf/QVXzlibIntf.h
expect_file "$top" lib/cmake/QVXzlibIntf/QVXzlibIntfConfig.cmake
expect_file "$top" lib/cmake/QVXzlibIntf/QVXzlibIntfTargets.cmake
expect_file "$top" share/doc/QVXzlibIntf/README.md README.md
expect_file "$top" share/doc/QVXzlibIntf/NEWS.md NEWS.md
expect_file "$top" share/doc/QVXzlibIntf/LICENSE LICENSE
# bin/ holds what a user needs and nothing else: what that needs is in it.
expect_bin() { # NAMES
    local shown
    shown=$(cd "$top/bin" && LC_ALL=C ls -A | tr '\n' ' ')
    [ "$shown" = "$1" ] || fail "bin/ holds $shown"
}

# A host run on the unpacked DLL, as its tests run it
# (tests/windows_hosts/run_host.cmake): every case, those that allocate
# gigabytes, then within a limited address space.
hosts=$build/tests/windows_hosts/hosts
expect_host_passes() { # WHAT HOST [PLUGIN]
    local what=$1 host=$2 run
    echo "$what"
    for run in conformance gigabytes out-of-memory; do
        cmake -DHOST="$host" -DEMULATOR="$wine_run" -DPLUGIN="${3:-}" -DRUN="$run" -DCASES="$work/cases" \
            -DWORK="$(mktemp -d -p "$work")" -P "$source/tests/windows_hosts/run_host.cmake" >"$work/host.out" 2>&1 ||
            fail "$what, $run: $(tr -d '\r' <"$work/host.out")"
    done
}

# A linked host of the build's, in a folder of its own with what was beside
# it, the unpacked DLL in place of the build's.
expect_linked_host_passes() { # WHAT RUNTIME
    local folder=$work/linked-$2
    cp -r "$hosts/$2/linked" "$folder"
    cp "$top/bin/QVXzlibIntfa.dll" "$folder/"
    expect_host_passes "$1" "$folder/qvx_linked_host.exe"
}

"$wine_run" "$build/bin/qvx_write_conformance_cases.exe" "$work/cases" || fail "the cases could not be written"
if [ "$flavour" = mingw ]; then
    expect_file "$top" bin/qvxinflate.exe
    expect_file "$top" lib/QVXzlibIntfa.dll.a
    expect_bin "QVXzlibIntfa.dll ${gcc_runtime}qvxinflate.exe "
    echo "a host built against the unpacked zip, with zlib unfindable"
    # With the C++ runtime linked in, as it runs without MinGW's DLLs; its
    # import library is no static library, which -static would take.  On
    # x86, with the zip's runtime DLLs copied beside it, as it must share
    # them with the module.
    if [ -n "$gcc_runtime" ]; then
        expect_host_builds "$top" "$wine_run"
    else
        expect_host_builds "$top" "$wine_run" "-static-libgcc -static-libstdc++"
    fi
    echo "the unpacked bin/qvxinflate.exe on the samples"
    expect_samples_decompressed "$wine_run" "$top/bin/qvxinflate.exe"
    "$wine_run" "$top/bin/qvxinflate.exe" -V | grep -q "^qvxinflate " || fail "qvxinflate.exe -V printed no version"
    expect_host_passes "the MinGW-w64 plugin host on msvcrt.dll, loading the unpacked DLL" \
        "$hosts/mingw-msvcrt/plugin/qvx_mingw_msvcrt_plugin_host.exe" "$top/bin/QVXzlibIntfa.dll"
    expect_host_passes "the MinGW-w64 plugin host on the UCRT, loading the unpacked DLL" \
        "$hosts/mingw-ucrt/plugin/qvx_mingw_ucrt_plugin_host.exe" "$top/bin/QVXzlibIntfa.dll"
    echo "$test_name passed"
    exit 0
fi

expect_bin "QVXzlibIntfa.dll $gcc_runtime"
# The import library for Microsoft's linker, the one the linked hosts were
# linked through, and the CMake package's imported target names it.
expect_file "$top" lib/QVXzlibIntfa.lib
cmp -s "$top/lib/QVXzlibIntfa.lib" "$build/QVXzlibIntf/QVXzlibIntfa.lib" ||
    fail "lib/QVXzlibIntfa.lib is not the import library the build made"
echo "the CMake package, found as a Visual Studio project finds it, with zlib unfindable"
cmake -S "$source/tests/windows_hosts/visual_cpp/find_package" -B "$work/find_package" \
    -DCMAKE_PREFIX_PATH="$top" -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON >"$work/find_package.out" 2>&1 ||
    fail "$(cat "$work/find_package.out")"
expect_linked_host_passes "the Visual C++-ABI host on the UCRT, linked through QVXzlibIntfa.lib" ucrt
expect_linked_host_passes "the Visual C++-ABI host on msvcr100.dll, linked through QVXzlibIntfa.lib" msvcr100
if [ -d "$hosts/ucrtbased" ]; then
    expect_linked_host_passes "the Visual C++-ABI Debug host (ucrtbased.dll), linked through QVXzlibIntfa.lib" ucrtbased
fi
expect_host_passes "the Visual C++-ABI plugin host on the UCRT, loading the unpacked DLL" \
    "$hosts/ucrt/plugin/qvx_plugin_host.exe" "$top/bin/QVXzlibIntfa.dll"
echo "$test_name passed"
