// The names by which a Windows module's imports show its C runtime: which
// DLLs count as C runtimes, and which imported functions tell where its
// streams come from.  Plain text rules, checked on every platform.

#include "windows/runtime_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// A case's name as GoogleTest takes it: the name tested, each character
// that is not a letter or a digit as _.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name[0] == '\0' ? "empty" : "";
    for (const char* c = info.param.name; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

struct NameCase {
    const char* name;
    bool wanted;
};

class RuntimeDllTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RuntimeDllTest, CountsAsACRuntimeOrNot)
{
    EXPECT_EQ(qvx::isCRuntime(GetParam().name), GetParam().wanted) << GetParam().name;
}

const NameCase kDlls[] = {
    {"msvcrt.dll", true},
    {"MSVCRT.DLL", true},
    {"msvcrtd.dll", true},
    {"crtdll.dll", true},
    {"msvcr80.dll", true},
    {"msvcr100.dll", true},
    {"MSVCR120D.dll", true},
    {"msvcr71d.dll", true},
    {"ucrtbase.dll", true},
    {"ucrtbased.dll", true},
    {"api-ms-win-crt-stdio-l1-1-0.dll", true},
    {"API-MS-WIN-CRT-STDIO-L1-1-1.DLL", true},
    {"api-ms-win-crt-runtime-l1-1-0.dll", false},
    {"api-ms-win-crt-heap-l1-1-0.dll", false},
    {"api-ms-win-crt-stdio-l1-1-.dll", false},
    {"msvcrt20.dll", false},
    {"msvcrt40.dll", false},
    {"msvcr1.dll", false},
    {"msvcr1000.dll", false},
    {"msvcr100dd.dll", false},
    {"msvcr100.dll.bak", false},
    {"msvcp140.dll", false},
    {"vcruntime140.dll", false},
    {"vcruntime140d.dll", false},
    {"ucrtbase.dl", false},
    {"kernel32.dll", false},
    {"", false},
};
INSTANTIATE_TEST_SUITE_P(Dlls, RuntimeDllTest, ::testing::ValuesIn(kDlls), caseName<NameCase>);

// What an imported function tells: 'o' a file opener, 's' the standard
// streams, '-' neither.
struct FunctionCase {
    const char* name;
    char tells;
};

class RuntimeFunctionTest : public ::testing::TestWithParam<FunctionCase> {};

TEST_P(RuntimeFunctionTest, TellsWhatItShould)
{
    const FunctionCase& c = GetParam();
    EXPECT_EQ(qvx::opensFiles(c.name), c.tells == 'o') << c.name;
    EXPECT_EQ(qvx::givesStandardStreams(c.name), c.tells == 's') << c.name;
}

const FunctionCase kFunctions[] = {
    {"fopen", 'o'},       {"_wfopen", 'o'},     {"fopen_s", 'o'},    {"_wfopen_s", 'o'},
    {"_fsopen", 'o'},     {"_wfsopen", 'o'},    {"_fdopen", 'o'},    {"_wfdopen", 'o'},
    {"freopen", 'o'},     {"_wfreopen", 'o'},   {"freopen_s", 'o'},  {"_wfreopen_s", 'o'},
    {"tmpfile", 'o'},     {"tmpfile_s", 'o'},   {"_popen", 'o'},     {"_wpopen", 'o'},
    {"__acrt_iob_func", 's'}, {"__iob_func", 's'}, {"_iob", 's'},     {"__p__iob", 's'},
    {"fread", '-'},       {"fwrite", '-'},      {"fclose", '-'},     {"fopen64", '-'},
    {"FOPEN", '-'},       {"_open", '-'},       {"__getmainargs", '-'}, {"printf", '-'},
    {"_iob_func", '-'},   {"", '-'},
};

INSTANTIATE_TEST_SUITE_P(Functions, RuntimeFunctionTest, ::testing::ValuesIn(kFunctions), caseName<FunctionCase>);

} // namespace
