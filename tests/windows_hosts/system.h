// The Windows functions the test hosts call, declared here rather than
// taken from <windows.h>: the Visual C++-ABI hosts are built without
// Microsoft's SDK, and the MinGW-w64 hosts share their code.
#ifndef QVXZLIBINTF_WINDOWS_HOSTS_SYSTEM_H
#define QVXZLIBINTF_WINDOWS_HOSTS_SYSTEM_H

namespace win {
using DWORD = unsigned long;
using HANDLE = void*;
using BOOL = int;
using SIZE_T = decltype(sizeof 0);
using ThreadStart = DWORD(__stdcall*)(void*);

// The cast wraps -11 to 0xFFFFFFF5, since DWORD is an unsigned 32-bit type on Windows and
// GetStdHandle takes its selector as one.
constexpr DWORD kStandardOutput = static_cast<DWORD>(-11);
constexpr DWORD kInfinite = 0xFFFFFFFF;
// Same bits as kInfinite, but this one is a result of a wait, while kInfinite is passed in as its
// timeout.
constexpr DWORD kWaitFailed = 0xFFFFFFFF;
// qvxHostEntry depends on this flag: split() counts up from arguments.count without setting it
// first, so the block must start as zeros.
constexpr DWORD kHeapZeroMemory = 0x00000008;
// Reserves address space and commits it in one VirtualAlloc call; the two bits combine to 0x3000.
constexpr DWORD kMemCommitReserve = 0x1000 | 0x2000;
// VirtualFree accepts this only with size 0 and the base address that VirtualAlloc returned.
constexpr DWORD kMemRelease = 0x8000;
constexpr DWORD kPageReadWrite = 0x04;
constexpr DWORD kPageNoAccess = 0x01;
constexpr SIZE_T kPageSize = 4096;
} // namespace win

extern "C" {
__declspec(dllimport) const wchar_t* __stdcall GetCommandLineW();
// Does not return, so qvxHostEntry can use the arguments block after its null check without an
// else.
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);
__declspec(dllimport) win::HANDLE __stdcall GetStdHandle(win::DWORD which);
__declspec(dllimport) win::BOOL __stdcall WriteFile(win::HANDLE file, const void* bytes, win::DWORD size,
                                                    win::DWORD* written, void* overlapped);
__declspec(dllimport) win::DWORD __stdcall GetLastError();
__declspec(dllimport) win::HANDLE __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(win::HANDLE heap, win::DWORD flags, win::SIZE_T size);
// On failure the result is null and the old block stays allocated, so keep the old pointer until
// the result is checked.
__declspec(dllimport) void* __stdcall HeapReAlloc(win::HANDLE heap, win::DWORD flags, void* block, win::SIZE_T size);
__declspec(dllimport) win::BOOL __stdcall HeapFree(win::HANDLE heap, win::DWORD flags, void* block);
__declspec(dllimport) void* __stdcall VirtualAlloc(void* address, win::SIZE_T size, win::DWORD type,
                                                   win::DWORD protection);
// Protection changes whole pages, and previous must point to a real variable or the call fails.
__declspec(dllimport) win::BOOL __stdcall VirtualProtect(void* address, win::SIZE_T size, win::DWORD protection,
                                                         win::DWORD* previous);
__declspec(dllimport) win::BOOL __stdcall VirtualFree(void* address, win::SIZE_T size, win::DWORD type);
__declspec(dllimport) win::HANDLE __stdcall CreateThread(void* security, win::SIZE_T stack, win::ThreadStart start,
                                                         void* parameter, win::DWORD flags, win::DWORD* id);
// Takes at most 64 handles in one call.
__declspec(dllimport) win::DWORD __stdcall WaitForMultipleObjects(win::DWORD count, const win::HANDLE* handles,
                                                                  win::BOOL all, win::DWORD milliseconds);
__declspec(dllimport) win::BOOL __stdcall CloseHandle(win::HANDLE handle);
__declspec(dllimport) win::HANDLE __stdcall LoadLibraryW(const wchar_t* path);
// Declared as returning void*, so callers cast the result to the exact function type, calling
// convention included.
__declspec(dllimport) void* __stdcall GetProcAddress(win::HANDLE module, const char* name);
__declspec(dllimport) win::BOOL __stdcall FreeLibrary(win::HANDLE module);
__declspec(dllimport) win::BOOL __stdcall QueryPerformanceCounter(long long* count);
__declspec(dllimport) win::BOOL __stdcall QueryPerformanceFrequency(long long* frequency);
// Returns the length without the terminator on success, but the size needed with it when the
// buffer is too small, so compare the result with size.
__declspec(dllimport) win::DWORD __stdcall GetFullPathNameW(const wchar_t* path, win::DWORD size, wchar_t* full,
                                                            wchar_t** file);
}

#endif
