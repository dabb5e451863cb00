// The entry point of the Visual C++-ABI hosts, which have no C runtime
// start-up of their own: the command line from GetCommandLineW, split into
// arguments as Microsoft's C runtime splits it, then hostMain(), whose status
// goes to ExitProcess.

#include "runner.h"
#include "system.h"

namespace {

constexpr int kMaxArguments = 8;

// The arguments, copied into one block: quotes group blanks into an
// argument; 2n backslashes before a quote are n backslashes, 2n + 1 are n
// and a literal quote; other backslashes stand for themselves.
struct Arguments {
    wchar_t text[4096];
    wchar_t* words[kMaxArguments + 1];
    int count;
};

void split(const wchar_t* line, Arguments& arguments)
{
    wchar_t* out = arguments.text;
    wchar_t* const last = arguments.text + sizeof arguments.text / sizeof arguments.text[0] - 1;
    while (*line != L'\0' && arguments.count < kMaxArguments) {
        while (*line == L' ' || *line == L'\t')
            ++line;
        if (*line == L'\0')
            break;
        arguments.words[arguments.count++] = out;
        bool quoted = false;
        while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')) && out < last) {
            int backslashes = 0;
            while (*line == L'\\') {
                ++backslashes;
                ++line;
            }
            if (*line == L'"') {
                for (int i = 0; i < backslashes / 2 && out < last; ++i)
                    *out++ = L'\\';
                if (backslashes % 2 == 1)
                    *out++ = L'"';
                else
                    quoted = !quoted;
                ++line;
            } else {
                for (int i = 0; i < backslashes && out < last; ++i)
                    *out++ = L'\\';
                if (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')) && out < last)
                    *out++ = *line++;
            }
        }
        *out++ = L'\0';
    }
    arguments.words[arguments.count] = nullptr;
}

} // namespace

extern "C" void qvxHostEntry()
{
    auto* arguments =
        static_cast<Arguments*>(HeapAlloc(GetProcessHeap(), win::kHeapZeroMemory, sizeof(Arguments)));
    if (arguments == nullptr)
        ExitProcess(2);
    split(GetCommandLineW(), *arguments);
    const int status = host::hostMain(arguments->count, arguments->words);
    HeapFree(GetProcessHeap(), 0, arguments);
    ExitProcess(static_cast<unsigned int>(status));
}
