#!/bin/sh
# windows_out_of_memory_test.sh RUNNER TOOL WORK
#
# qvxinflate.exe under wine, in an address space of 3 GiB for an x64 build
# (which wine keeps to, where Windows's own limits are not kept to under
# wine; RUNNER, cmake/toolchains/wine-run, applies it) and its own 2 GiB for
# an x86 one, runs out of memory as the Linux build does in the tool's case
# table, and says so in the same words: for a chunk's buffers, for a file's
# bytes and for standard input's.
set -eu
runner=$1 tool=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# A container whose one chunk declares 2 GiB of output and 2 GiB of data.
head -c 20 /dev/zero >big-chunk.tvc
printf '\000\000\000\200\000\000\000\200xxxxxxxx' >>big-chunk.tvc
# One whose record states 4 GiB - 1 of data and holds 8 bytes: the tool's
# copy of the record is what cannot be had.
head -c 20 /dev/zero >big-data.tvc
printf '\144\000\000\000\377\377\377\377xxxxxxxx' >>big-data.tvc
truncate -s 3221225472 sparse-3g

failed=0
expect() { # MESSAGE ARG...
    wanted=$1; shift
    status=0
    shown=$(QVX_WINE_ADDRESS_LIMIT_KIB=3145728 "$runner" "$tool" "$@" 2>&1 >/dev/null) || status=$?
    shown=$(printf '%s' "$shown" | tr -d '\r')
    if [ "$status" -ne 2 ] || [ "$shown" != "$wanted" ]; then
        echo "qvxinflate $*: status $status, printed \"$shown\"; wanted status 2 and \"$wanted\""
        failed=1
    fi
}
expect "qvxinflate: big-chunk.tvc: out of memory for a chunk buffer of 4294967296 bytes" torvane -t big-chunk.tvc
expect "qvxinflate: big-data.tvc: out of memory for a chunk buffer of 4294967395 bytes" torvane -t big-data.tvc
expect "qvxinflate: sparse-3g: out of memory for 3221225472 bytes of input" inventor -t sparse-3g
expect "qvxinflate: stdin: out of memory for 3221225472 bytes of input" inventor -t - <sparse-3g
exit $failed
