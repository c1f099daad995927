// Loading a shared library and finding its entry points by name: dlopen and
// dlsym on POSIX, LoadLibraryExW and GetProcAddress on Windows.
#pragma once

#include <string>

#include "base/status.h"

// The calling convention of entry points that Windows libraries export with
// the standard convention (callee pops its arguments); empty elsewhere.
#ifdef _WIN32
#define TARVO_STDCALL __stdcall
#define TARVO_EXPORT extern "C" __declspec(dllexport)
#else
#define TARVO_STDCALL
#define TARVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tarvo::platform {

// An opaque module handle; nullptr is none.
using DynLibHandle = void*;

// True for a path that names a file without the loader's search: a path
// starting at a root or a drive ("C:\..."), or a UNC name.
bool IsAbsoluteLibraryPath(const std::string& path);

// Loads the library. A bare file name goes through the system's library
// search; an absolute path is loaded from its own folder (on Windows with the
// altered search path, so that its dependencies are found beside it). An
// error carries the loader's own text.
Result<DynLibHandle> LoadDynLib(const std::string& path);

// The address of an exported symbol, or nullptr when there is none.
void* FindDynLibSymbol(DynLibHandle lib, const char* name);

// Releases one load of the library; nullptr is ignored.
void FreeDynLib(DynLibHandle lib);

}  // namespace tarvo::platform
