// A host that loads the module as a plugin: a copy of the DLL in a folder of
// its own, which is not the host's, loaded with LoadLibraryW by its full
// path, and the exports found with GetProcAddress by the names this host's
// compiler gives the two functions (QVX_INVENTOR_SYMBOL, QVX_TORVANE_SYMBOL).
// QVX_BAD_ALLOC_WHAT is what this host's std::bad_alloc says.
//
//   plugin_host PLUGIN conformance|out-of-memory|refused CASES

#include "host_library.h"
#include "runner.h"
#include "system.h"

namespace {

class Plugin {
public:
    explicit Plugin(const wchar_t* path)
    {
        if (GetFullPathNameW(path, sizeof full_ / sizeof full_[0], full_, nullptr) < sizeof full_ / sizeof full_[0])
            module_ = LoadLibraryW(full_);
    }
    ~Plugin()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool loaded() const { return module_ != nullptr; }
    template <class Function>
    bool find(const char* name, Function& function) const
    {
        function = reinterpret_cast<Function>(GetProcAddress(module_, name));
        return function != nullptr;
    }

private:
    wchar_t full_[1024] = {};
    win::HANDLE module_ = nullptr;
};

} // namespace

int host::hostMain(int argc, wchar_t** argv)
{
    if (argc != 4)
        return usage("usage: plugin_host PLUGIN conformance|out-of-memory|refused CASES\n");
    const Plugin plugin(argv[1]);
    if (!plugin.loaded())
        return usage("LoadLibraryW failed\n");
    Exports exports{};
    if (!plugin.find("QUORVEL_TESKAR_INTERNAL_QVXzlibIntf", exports.marker) ||
        !plugin.find(QVX_INVENTOR_SYMBOL, exports.inventor) || !plugin.find(QVX_TORVANE_SYMBOL, exports.torvane))
        return usage("the plugin lacks an export\n");
    print("loaded\n");
    return run(exports, argv[2], argv[3], QVX_BAD_ALLOC_WHAT);
}
