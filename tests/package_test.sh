#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR
#
# Makes the Debian package and the tarball of a native Linux build with
# cpack (the build configured with CMAKE_INSTALL_PREFIX=/usr, so that the
# library goes to the multiarch directory), into BUILD_DIR/packages, then
# uses them as a user would: the .deb unpacked with dpkg-deb into a scratch
# root, each file looked for in its place, a host built against it with
# zlib unfindable, its Depends read, and the unpacked qvxinflate run on the
# bundled samples; the same for the tarball, unpacked into a folder of its
# own.  Both are made again, and must be the same bytes, with their times
# those of the last commit.  Where lintian is installed, the .deb is
# checked with it too: a tag not among those known below fails the test.
set -euo pipefail
build=$1 source=$2

# What lintian still reports, and why each is left (docs/building.md lists them
# too):
#   initial-upload-closes-no-bugs    the changelog's one entry closes no ITP
#                                    bug: the package is not uploaded to Debian
#   maintscript-calls-ldconfig       CPack writes a postinst and a postrm that
#                                    run ldconfig for any library under /usr/lib,
#                                    and has no switch to leave them out; the
#                                    package's ldconfig trigger does the work
#   package-name-doesnt-match-sonames
#   shared-library-lacks-version     the module is loaded by its file name and
#                                    has no SONAME, so no versioned name either;
#                                    one package holds it, the tool and the
#                                    development files
known_lintian_tags=(
    initial-upload-closes-no-bugs
    maintscript-calls-ldconfig
    package-name-doesnt-match-sonames
    shared-library-lacks-version
)

test_name="package test"
# shellcheck source=tests/package_support.sh
. "$(dirname "$0")/package_support.sh"

echo "cpack: the Debian package and the tarball"
make_packages "DEB;TGZ"
deb=$(made_package "qvxzlibintf_*.deb")
tarball=$(made_package "QVXzlibIntf-*-Linux.tar.gz")
echo "made $(basename "$deb") and $(basename "$tarball")"

echo "the Debian package's files, unpacked with dpkg-deb"
root=$work/deb
dpkg-deb -x "$deb" "$root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
expect_file "$root" "$libdir/libQVXzlibIntfa.so"
expect_file "$root" usr/include/QVXzlibIntf.h QVXzlibIntf/QVXzlibIntf.h
expect_file "$root" "$libdir/cmake/QVXzlibIntf/QVXzlibIntfConfig.cmake"
expect_file "$root" "$libdir/cmake/QVXzlibIntf/QVXzlibIntfConfigVersion.cmake"
expect_file "$root" "$libdir/cmake/QVXzlibIntf/QVXzlibIntfTargets.cmake"
expect_file "$root" "$libdir/pkgconfig/QVXzlibIntf.pc"
expect_file "$root" usr/bin/qvxinflate
[ -x "$root/usr/bin/qvxinflate" ] || fail "usr/bin/qvxinflate is not executable"
expect_file "$root" usr/share/man/man1/qvxinflate.1.gz docs/qvxinflate.1
expect_file "$root" usr/share/bash-completion/completions/qvxinflate tools/qvxinflate.bash-completion
expect_file "$root" usr/share/doc/qvxzlibintf/copyright LICENSE
expect_file "$root" usr/share/doc/qvxzlibintf/README.md README.md
expect_file "$root" usr/share/doc/qvxzlibintf/NEWS.md NEWS.md
expect_file "$root" usr/share/doc/qvxzlibintf/docs/interface.md docs/interface.md
expect_file "$root" usr/share/doc/qvxzlibintf/changelog.Debian.gz
zcat "$root/usr/share/doc/qvxzlibintf/changelog.Debian.gz" | grep -q "^qvxzlibintf ($(dpkg-deb -f "$deb" Version))" ||
    fail "changelog.Debian.gz has no entry for version $(dpkg-deb -f "$deb" Version)"

echo "a host built against the unpacked Debian package, with zlib unfindable"
expect_host_builds "$root/usr"

echo "the Debian package's Depends"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The names alone, one a line: versions and alternatives left out.
depends_names=$(sed -E 's/ *\([^)]*\)//g; s/ *\|[^,]*//g; s/ *, */\n/g' <<<"$depends")
for package in zlib1g libstdc++6; do
    grep -qxF "$package" <<<"$depends_names" || fail "Depends names no $package: $depends"
done

echo "the packages made again: the same bytes"
# A second later, in another time zone, staged anew in another folder.
sleep 1
again=$work/again
TZ=Pacific/Kiritimati make_packages "DEB;TGZ" "$again"
for made in "$deb" "$tarball"; do
    cmp -s "$made" "$(made_package "$(basename "$made")" "$again")" ||
        fail "$(basename "$made") made again is not the same"
done
# Under another umask: the same files, modes and control data.  Only the
# modes that the .deb's own ar members get, which dpkg does not use, are
# those of the files cpack writes there.
restricted=$work/restricted
(umask 077 && make_packages DEB "$restricted")
restricted_deb=$(made_package "$(basename "$deb")" "$restricted")
for part in --fsys-tarfile --ctrl-tarfile; do
    cmp -s <(dpkg-deb "$part" "$deb") <(dpkg-deb "$part" "$restricted_deb") ||
        fail "dpkg-deb $part differs for the .deb made under umask 077"
done

echo "the Debian package's times: SOURCE_DATE_EPOCH's, by default the last commit's"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    epoch=$SOURCE_DATE_EPOCH
elif command -v git >/dev/null && [ -e "$source/.git" ]; then
    epoch=$(git -C "$source" log -1 --format=%ct)
else
    epoch=
    echo "note: $source is no git checkout; the package's times were not checked"
fi
if [ -n "$epoch" ]; then
    expected=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
    times=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | awk '{print $4 " " $5}' | sort -u)
    [ "$times" = "$expected" ] || fail "the files' times are $(tr '\n' ' ' <<<"$times"), not $expected"
    expected=$(LC_ALL=C TZ=UTC date -R -d "@$epoch")
    zcat "$root/usr/share/doc/qvxzlibintf/changelog.Debian.gz" | grep -qF -- " -- $(dpkg-deb -f "$deb" Maintainer)  $expected" ||
        fail "changelog.Debian.gz is not dated $expected"
fi

echo "the unpacked qvxinflate on the samples"
# It has no RUNPATH: under /usr the library is where the system looks.
if readelf -d "$root/usr/bin/qvxinflate" | grep -qE 'RUNPATH|RPATH'; then
    fail "usr/bin/qvxinflate has a RUNPATH: $(readelf -d "$root/usr/bin/qvxinflate" | grep -E 'RUNPATH|RPATH')"
fi
expect_samples_decompressed env LD_LIBRARY_PATH="$root/$libdir" "$root/usr/bin/qvxinflate"

echo "the tarball, unpacked elsewhere"
tree=$work/tgz
mkdir "$tree"
tar -xzf "$tarball" -C "$tree"
top=$tree/$(basename "$tarball" .tar.gz)
expect_file "$top" "lib/$multiarch/libQVXzlibIntfa.so"
expect_file "$top" include/QVXzlibIntf.h QVXzlibIntf/QVXzlibIntf.h
expect_file "$top" share/doc/QVXzlibIntf/README.md README.md
expect_file "$top" share/doc/QVXzlibIntf/NEWS.md NEWS.md
expect_file "$top" share/doc/QVXzlibIntf/docs/interface.md docs/interface.md
expect_file "$top" share/doc/QVXzlibIntf/LICENSE LICENSE
expect_file "$top" share/man/man1/qvxinflate.1 docs/qvxinflate.1
# Its qvxinflate finds the library through its RUNPATH, wherever the tree is.
expect_samples_decompressed "$top/bin/qvxinflate"

if ! command -v lintian >/dev/null; then
    echo "note: lintian is not installed; the Debian package was not checked with it"
    echo "package test passed"
    exit 0
fi
echo "lintian"
status=0
report=$(lintian "$deb" 2>&1) || status=$?
[ -z "$report" ] || printf '%s\n' "$report"
[ "$status" -le 1 ] || fail "lintian itself failed (status $status)"
mapfile -t tags < <(sed -nE 's/^[EWIPXO]: [^ ]+: ([^ ]+).*/\1/p' <<<"$report" | sort -u)
unexpected=()
for tag in "${tags[@]}"; do
    printf '%s\n' "${known_lintian_tags[@]}" | grep -qxF "$tag" || unexpected+=("$tag")
done
for tag in "${known_lintian_tags[@]}"; do
    printf '%s\n' "${tags[@]}" | grep -qxF "$tag" ||
        echo "note: lintian no longer reports $tag; take it off the known tags in $0 and docs/building.md"
done
[ ${#unexpected[@]} -eq 0 ] || fail "lintian reports tags not known to be left: ${unexpected[*]}"
echo "package test passed"
