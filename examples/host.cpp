// A complete host of the module: it checks the marker, inflates the zlib
// stream in scene.zz into scene.iv, and decompresses the container in
// archive.tvc into archive.out, all in the current folder.  It exits with 0
// when both succeed, 2 when the marker is wrong, scene.zz or scene.iv cannot
// be used or a chunk's buffers cannot be had, and 1 otherwise.
//
// Build it against an installed tree (docs/building.md) with, say,
//   c++ -std=c++17 host.cpp $(pkg-config --cflags --libs QVXzlibIntf)
// The test suite builds it and runs it on copies of the samples beside it
// (tests/run_host_example.cmake).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#include <QVXzlibIntf.h>

// The whole of a file; empty when it cannot be read.
static std::vector<unsigned char> readWholeFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decompresses the container in archive.tvc into archive.out: 0 when it
// succeeds, 2 when a chunk's buffers cannot be had, 1 otherwise.  A record
// states the sizes of its chunk's buffers, up to 4 GiB - 1 each, and the
// module throws std::bad_alloc when they cannot be allocated, so a host of
// untrusted containers catches it.
static int decompressArchive()
{
    std::FILE* in = std::fopen("archive.tvc", "rb");
    std::FILE* out = std::fopen("archive.out", "wb");
    int status = 1;
    if (in != nullptr && out != nullptr) {
        try {
            status = decompressTorvane2006(in, out, false) ? 0 : 1;
        } catch (const std::bad_alloc&) {
            status = 2;
        }
    }
    if (in != nullptr)
        std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0 && status == 0)
        status = 1;
    return status;
}

int main()
{
    if (QUORVEL_TESKAR_INTERNAL_QVXzlibIntf() != 1)
        return 2;  // not the module we know

    // Every stream in binary mode ("rb", "wb"): on Windows, text mode would
    // turn each \n of the output into \r\n.
    std::vector<unsigned char> stream = readWholeFile("scene.zz");
    if (stream.empty() || stream.size() > 0xffffffffu)
        return 2;  // one stream of at most 4 GiB - 1
    std::FILE* scene = std::fopen("scene.iv", "wb");
    if (scene == nullptr)
        return 2;
    const bool inflated = decompressInventor(
        stream.data(), static_cast<QVXzlibIntfLength>(stream.size()), scene);
    if (std::fclose(scene) != 0 || !inflated)
        return 1;
    return decompressArchive();
}
