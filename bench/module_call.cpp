// qvx_module_call: one decompressTorvane2006 call over a container, as a
// plain host makes it: the baseline that bench/compare-tools sets qvxinflate
// beside on small chunks.
//
//   qvx_module_call [--no-prefix] FILE
//
// It opens FILE ("rb"), passes it and standard output (in binary mode) to
// the module with default stdio buffering on both, and exits with 0 when
// the call returns true, 1 when it returns false or the output cannot be
// flushed, and 2 for usage and a FILE that does not open.
#include <QVXzlibIntf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

int usage(const std::string& message)
{
    std::fprintf(stderr, "qvx_module_call: %s\nusage: qvx_module_call [--no-prefix] FILE\n", message.c_str());
    return 2;
}

// Standard output takes bytes as they are: in text mode Windows would turn
// each \n into \r\n.
void binaryStandardOutput()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    bool prefixAbsent = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-prefix")
            prefixAbsent = true;
        else if (!arg.empty() && arg[0] == '-')
            return usage("unknown option " + arg);
        else if (path != nullptr)
            return usage("one FILE only");
        else
            path = argv[i];
    }
    if (path == nullptr)
        return usage("no FILE");

    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "qvx_module_call: %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    binaryStandardOutput();
    const bool complete = decompressTorvane2006(in, stdout, prefixAbsent);
    std::fclose(in);
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "qvx_module_call: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return complete ? 0 : 1;
}
