// A complete host of the module: it checks the marker, inflates the zlib
// stream in scene.zz into scene.iv, and decompresses the container in
// archive.tvc into archive.out, all in the current folder.  It exits with 0
// when both succeed, 2 when the marker is wrong or scene.zz or scene.iv
// cannot be used, and 1 otherwise.
//
// Build it against an installed tree (docs/building.md) with, say,
//   c++ -std=c++17 host.cpp $(pkg-config --cflags --libs QVXzlibIntf)
// The test suite builds it and runs it on copies of the samples beside it
// (tests/run_host_example.cmake).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <QVXzlibIntf.h>

// The whole of a file; empty when it cannot be read.
static std::vector<unsigned char> readWholeFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

    std::FILE* in = std::fopen("archive.tvc", "rb");
    std::FILE* out = std::fopen("archive.out", "wb");
    bool ok = in != nullptr && out != nullptr && decompressTorvane2006(in, out, false);
    if (in != nullptr)
        std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0)
        ok = false;
    return ok ? 0 : 1;
}
