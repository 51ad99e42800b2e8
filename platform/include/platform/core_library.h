// Loading shared libraries by name or path (the in-process servers, implementation libraries,
// resource libraries).
//
// A bare name of a system library (kernel32.dll, shell32.dll... any module some platform function
// was registered under with PLATFORM_SYSTEM_EXPORT) gives that system module, whose functions
// GetProcAddress finds by their names. Any other name without a '/' is searched in the folder of the running program,
// then in each folder of the environment variable KR_LIBRARY_PATH (':'-separated); a name ending in ".dll" is also
// tried with ".so" in its place. A name with a '/' is loaded from that path only. A library that exports `DllMain` has
// it called with DLL_PROCESS_ATTACH on its first load and DLL_PROCESS_DETACH when its last reference is freed; a FALSE
// answer to the attach fails the load with ERROR_DLL_INIT_FAILED. It gets DLL_THREAD_ATTACH on each thread that gets
// its first message queue after the library was loaded (a thread needs one before it can make a window; the thread
// that loaded it had its process attach instead), and every
// library still loaded gets DLL_PROCESS_DETACH at normal process exit (exit, return from main), the last loaded
// first, with a non-null reserved argument; FreeLibrary does nothing from then on. A process that is killed runs
// no detach.
#pragma once

#include "platform/core_types.h"

using FARPROC = void (*)();

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
// Only the system's own modules: a bare name never reaches a file on the search path.
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

// Null on failure with the last error: ERROR_MOD_NOT_FOUND (no such file on the search),
// ERROR_BAD_FORMAT (the file is not a loadable library), ERROR_DLL_INIT_FAILED,
// ERROR_INVALID_PARAMETER, ERROR_NO_UNICODE_TRANSLATION.
HMODULE LoadLibraryW(LPCWSTR name);
HMODULE LoadLibraryA(LPCSTR name);
// Flags are accepted for their search meaning only; data-file loads load the library normally.
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags);
BOOL FreeLibrary(HMODULE module);
// The folder of the system's libraries, where callers that must not search load them from by
// full path: KR_SYSTEM_DIR when it is set to an absolute path, else the platform root's "system"
// folder (not created). Returns the characters written without the NUL; when `size` is too small,
// the size needed with the NUL and nothing written. 0 on failure.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
// By name, or by ordinal (MAKEINTRESOURCEA(n)): an ordinal is found through a symbol that the
// library defines with PLATFORM_EXPORT_ORDINAL. Null with ERROR_PROC_NOT_FOUND when missing.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Full path of a loaded library (null: the running program). Returns the characters written
// without the NUL; on a short buffer the text is truncated, terminated, the size is returned and
// the last error is ERROR_INSUFFICIENT_BUFFER. 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// A library already loaded, by file name (with or without folder); null: the running program.
HMODULE GetModuleHandleW(LPCWSTR name);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `name` is an address inside the library (how a
// library finds its own handle and path). Adds a reference unless UNCHANGED_REFCOUNT is given.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

namespace platform {

// Does for a library linked by import what the system's loader does before the program's main
// function: enters it as loaded (one reference) and runs its DLL_PROCESS_ATTACH, so that it
// gets its thread attaches and its detach at exit like a library loaded by name. `address` is
// anything inside the library (one of its functions). Returns the library's handle (also when it
// was already known), else null with ERROR_MOD_NOT_FOUND or ERROR_DLL_INIT_FAILED.
HMODULE AttachLinkedLibrary(const void* address);

// Runs DLL_THREAD_ATTACH on this thread for every loaded library that has an entry; the window
// manager calls it when a thread gets its message queue.
void NotifyThreadAttach();

// The handle of the library that holds `address` (a function or object of the caller), without a
// reference; the program's own handle (GetModuleHandleW(nullptr)) when the address lies in the
// program, as code of a static library linked into a test program does.
HMODULE ModuleOfAddress(const void* address);

// Makes `function` reachable as GetProcAddress(LoadLibraryW(u"<module>"), "<name>"), for callers
// that look a system function up at run time. Module names are matched without regard to case,
// with or without ".dll". Returns true (for use in a static initialiser).
bool RegisterSystemExport(const char* module, const char* name, FARPROC function);
// The handle of a system module, made when it is not there yet (for a module that only holds
// resources, such as the shell's string tables).
HMODULE SystemModuleHandle(const char* module);
// For tests: a hidden system module cannot be loaded (ERROR_MOD_NOT_FOUND) until shown again, so
// that a caller's way without it can be tried. Handles already taken stay usable.
void HideSystemModule(const char* module, bool hidden);

}  // namespace platform

// Registers a platform function under its own name in a system module, at load time:
//   PLATFORM_SYSTEM_EXPORT("kernel32.dll", CreateToolhelp32Snapshot);
#define PLATFORM_SYSTEM_EXPORT(module, function)                           \
    [[maybe_unused]] static const bool platform_system_export_##function = \
        platform::RegisterSystemExport(module, #function, reinterpret_cast<FARPROC>(&function))

// Makes `fn` reachable as ordinal `n` through GetProcAddress(module, MAKEINTRESOURCEA(n)).
#define PLATFORM_EXPORT_ORDINAL(n, fn)                                                        \
    extern "C" __attribute__((visibility("default"), used)) void* const PlatformOrdinal_##n = \
        reinterpret_cast<void*>(&fn)
