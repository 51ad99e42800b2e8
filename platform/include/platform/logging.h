// The logging component: a COM class that every deliverable creates (or adopts) to write its log.
//
// All objects of the class in one process share one log: one table of named loggers, one set of
// levels, one file. The first object that is initialised makes the process's log controller
// exist; from then on LogControllerUnknown, on any object, answers that controller, so that
// modules loaded later write through the same one.
//
// Loggers are named "<channel>.<function>" ("KrCOM2.CPlugin", "KrBaseLib.KrBase::Foo"); the handle
// of a name stays the same for the life of the process, and handle 0 is the log's root logger.
// A logger's level comes from the registry (read again at most once a second, or at once through
// platform::logging::ReloadSettings), under HKEY_CURRENT_USER, else HKEY_LOCAL_MACHINE,
// "Software\Orvanta\KrLogging":
//   "Level"        REG_DWORD  level of every logger without a level of its own (default 4)
//   "CustomLevel"  REG_DWORD  the logging level of the encryption manager's Support page, which
//                  replaces "Level" when present: 0 "Disable" (off), 2 "Verbose" (debug), any
//                  other value "Normal" (information)
//   "Levels\<name>" REG_DWORD values of the sub-key "Levels": the level of the loggers whose name
//                  is <name> or begins with <name> followed by '.' (the longest match wins), so
//                  "KrCOM2" sets a whole channel and "KrCOM2.CPlugin" one class
//   "MaxFileSize"  REG_DWORD  bytes after which the file is rotated (default 4 MiB, at least 4 KiB)
//   "MaxFiles"     REG_DWORD  rotated files kept besides the current one (default 5, at least 1)
// Levels: 0 off, 1 fatal, 2 error, 3 warning, 4 information, 5 debug; a logger at level N writes
// lines of levels 1 to N.
//
// Lines go to <State folder>/logs/<application>.log (application: the name given to Initialize,
// reduced to letters, digits, '.', '-' and '_'; "KrLogging" before any), created 0600 in a 0700
// folder and rotated to <application>.log.1 .. .N. Writing never fails the caller: a line that
// cannot be written (unwritable folder, full disk) is dropped and counted, and writing is tried
// again a second later. Every method answers S_OK except for a null out pointer (E_POINTER).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com_base.h"
#include "platform/com_bstr.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"

struct IKrLogging : IDispatch {
    STDMETHOD(Initialize)(BSTR applicationName) PURE;
    STDMETHOD(GetLoggerW)(BSTR name, LONG* logger) PURE;
    STDMETHOD(GetLogger)(LPCSTR name, LONG* logger) PURE;
    STDMETHOD(IsDebugEnabled)(LONG logger, VARIANT_BOOL* enabled) PURE;
    STDMETHOD(IsInfoEnabled)(LONG logger, VARIANT_BOOL* enabled) PURE;
    STDMETHOD(IsWarnEnabled)(LONG logger, VARIANT_BOOL* enabled) PURE;
    STDMETHOD(IsErrorEnabled)(LONG logger, VARIANT_BOOL* enabled) PURE;
    STDMETHOD(IsFatalEnabled)(LONG logger, VARIANT_BOOL* enabled) PURE;
    STDMETHOD(DebugW)(LONG logger, BSTR text) PURE;
    STDMETHOD(InfoW)(LONG logger, BSTR text) PURE;
    STDMETHOD(WarnW)(LONG logger, BSTR text) PURE;
    STDMETHOD(ErrorW)(LONG logger, BSTR text) PURE;
    STDMETHOD(FatalW)(LONG logger, BSTR text) PURE;
    STDMETHOD(Debug)(LONG logger, LPCSTR text) PURE;
    STDMETHOD(Info)(LONG logger, LPCSTR text) PURE;
    STDMETHOD(Warn)(LONG logger, LPCSTR text) PURE;
    STDMETHOD(Error)(LONG logger, LPCSTR text) PURE;
    STDMETHOD(Fatal)(LONG logger, LPCSTR text) PURE;
    // The process's controller (a new reference), or null before any object was initialised.
    STDMETHOD(LogControllerUnknown)(IUnknown** controller) PURE;

protected:
    ~IKrLogging() = default;
};
PLATFORM_DEFINE_IID(IKrLogging, IDispatch, "{7518D362-09BD-4A60-9F59-75BF1C908081}");

inline constexpr CLSID CLSID_KrLogging = platform::MakeGuid("{675D3D7A-92E7-430F-A2FD-FA2C2C107662}");

namespace platform::logging {

enum Level : int { kOff = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5 };

struct Record {
    Level level;
    std::string logger;  // empty for handle 0
    std::string text;    // as written (wide texts as UTF-8)
};

// Puts the class in the process's class table, so that CoCreateInstance(CLSID_KrLogging...)
// finds it. Done when the platform library is loaded; calling it again does nothing.
HRESULT RegisterLoggingClass();

// In-memory capture for tests: while on, every line that is written (that passed its level) is
// kept as well; TakeCaptured returns and clears what was kept.
void StartCapture();
std::vector<Record> TakeCaptured();
void StopCapture();

// Reads the levels and limits from the registry now.
void ReloadSettings();

// The folder of the log files (created when missing).
DWORD GetLogFolder(std::filesystem::path* folder);

// Lines that could not be written to the file since the process started.
std::uint64_t DroppedLineCount();

}  // namespace platform::logging
