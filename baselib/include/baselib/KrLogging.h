// The logging client: the thin layer between the suite's code and the logging component
// (platform/logging.h) that every module carries once.
//
// Each module (program, COM server, plug-in) has its own KrLoggingManager with its own state. A
// program creates the component (KrLog_Initialize); a module loaded into that program adopts the
// process's controller (KrLog_ReinitializeFromUnknown) or shares another module's wrapper
// (KrLog_ReinitializeFromWrapper), so that all modules of one process write through one controller.
// Logging is optional: without a controller every level query answers false and every write does
// nothing.
//
// Levels: 0 off, 1 fatal, 2 error, 3 warning, 4 information, 5 debug (entry and exit traces).
//
// Failures of the component (a failing HRESULT from any of its methods) are thrown as KrComError
// from the manager's methods; KrScopeLogger's destructor and the manager's destructor never let
// one out. State changes (start, hand-over, suspension, shut-down) are safe against queries and
// writes running on other threads of the module.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "platform/com_ptr.h"
#include "platform/logging.h"

// A failing call into the logging component: its HRESULT and the interface it was made on.
class KrComError : public std::exception {
public:
    KrComError(HRESULT error, const IID& iid) noexcept : error_(error), iid_(iid) {}
    HRESULT Error() const noexcept { return error_; }
    const IID& Iid() const noexcept { return iid_; }
    const char* what() const noexcept override { return "logging component call failed"; }

private:
    HRESULT error_;
    IID iid_;
};

// Holds the component's interface for one or more modules. The count says how many modules use
// it; it starts at 1 and the wrapper is destroyed by the module that drops it to 0.
class KrLoggingWrapper {
public:
    // Null when memory runs out.
    static KrLoggingWrapper* Create() noexcept;
    static void Destroy(KrLoggingWrapper* wrapper) noexcept;

    KrLoggingWrapper(const KrLoggingWrapper&) = delete;
    KrLoggingWrapper& operator=(const KrLoggingWrapper&) = delete;

    // A new reference to the interface, or null.
    platform::com::ComPtr<IKrLogging> Interface() const;
    bool HasInterface() const;
    // Takes a reference on `logging` (may be null) and releases the one held before.
    void SetInterface(IKrLogging* logging);
    // Asks `controller` for IKrLogging and keeps the answer (null when it has none).
    void SetInterfaceFrom(IUnknown* controller);

    std::uint32_t Count() const;
    std::uint32_t Increment();
    // Decrements when not 0; returns the count afterwards.
    std::uint32_t Decrement();

private:
    KrLoggingWrapper() = default;
    ~KrLoggingWrapper();

    mutable std::mutex mutex_;
    IKrLogging* logging_ = nullptr;  // one reference owned
    std::uint32_t count_ = 1;
};

class KrLoggingManager {
public:
    KrLoggingManager() = default;
    // Shuts down (Uninitialize); never throws.
    ~KrLoggingManager();
    KrLoggingManager(const KrLoggingManager&) = delete;
    KrLoggingManager& operator=(const KrLoggingManager&) = delete;

    // The module's one manager.
    static KrLoggingManager& Module();

    // A program's start: creates the component, or adopts the process's controller when one
    // exists. Ignored while a controller is set.
    void Initialize(const std::u16string& applicationName);
    // Installs a controller received from another module. Ignored while a controller is set or
    // for null.
    void SetController(IUnknown* controller);
    // Shuts down; may run any number of times.
    void Uninitialize();
    // Shares `other`'s wrapper (see KrLog_ReinitializeFromWrapper); true when it did.
    bool AdoptWrapperOf(KrLoggingManager& other);

    void Suspend() { suspended_.store(true); }
    void Resume() { suspended_.store(false); }

    // Logger handles; 0 without controller. They do not look at the suspended flag.
    LONG GetLogger(const char* name);
    LONG GetLoggerW(const char16_t* name);

    // Level queries: false while suspended or without controller.
    bool IsDebugEnabled(LONG logger);
    bool IsInfoEnabled(LONG logger);
    bool IsWarnEnabled(LONG logger);
    bool IsErrorEnabled(LONG logger);
    bool IsFatalEnabled(LONG logger);

    // Writes: nothing while suspended or without controller. They do not check the level: callers
    // ask the matching query first.
    void Debug(LONG logger, const char* text);
    void Debug(LONG logger, const std::string& text) { Debug(logger, text.c_str()); }
    void Info(LONG logger, const char* text);
    void Warn(LONG logger, const char* text);
    void Error(LONG logger, const char* text);
    void Error(LONG logger, const std::string& text) { Error(logger, text.c_str()); }
    void Fatal(LONG logger, const char* text);
    void DebugW(LONG logger, const char16_t* text);
    void DebugW(LONG logger, const std::u16string& text);
    void InfoW(LONG logger, const char16_t* text);
    void InfoW(LONG logger, const std::u16string& text);
    void WarnW(LONG logger, const char16_t* text);
    void WarnW(LONG logger, const std::u16string& text);
    void ErrorW(LONG logger, const char16_t* text);
    void ErrorW(LONG logger, const std::u16string& text);

    // State, for the hand-over functions and tests.
    bool ControllerSet() const;
    bool Suspended() const { return suspended_.load(); }
    bool ComInitialized() const;
    KrLoggingWrapper* Wrapper() const;

private:
    using Query = HRESULT (IKrLogging::*)(LONG, VARIANT_BOOL*);
    using NarrowWrite = HRESULT (IKrLogging::*)(LONG, LPCSTR);
    using WideWrite = HRESULT (IKrLogging::*)(LONG, BSTR);

    // The interface when queries and writes may use it, else null.
    platform::com::ComPtr<IKrLogging> Active() const;
    bool Ask(Query query, LONG logger);
    void Write(NarrowWrite write, LONG logger, const char* text);
    void WriteWide(WideWrite write, LONG logger, const char16_t* text, std::size_t length);
    void ReleaseWrapperLocked();

    mutable std::mutex mutex_;
    KrLoggingWrapper* wrapper_ = nullptr;
    bool controllerSet_ = false;
    bool comInitialized_ = false;
    std::atomic<bool> suspended_{false};
};

// A program's start of logging: Initialize, then "Initializing the Logger for <name> app.".
void KrLog_Initialize(const std::u16string& applicationName);
// A COM server adopting the controller its host hands over.
void KrLog_ReinitializeFromUnknown(IUnknown* controller, const std::u16string& moduleName);
// Shares another module's wrapper.
void KrLog_ReinitializeFromWrapper(KrLoggingManager* other, const std::u16string& moduleName);
// Shut-down of the module's logging.
void KrLog_Uninitialize();

// printf-style formatting into at most 10239 characters (longer output is cut there). Never
// throws: on failure the result is what was made so far (at worst empty). The wide form follows
// the platform's conventions (platform::FormatW: %s takes a wide text, %hs a narrow one).
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::u16string FormatStringW(const char16_t* format, ...);
inline constexpr std::size_t kKrFormatBufferSize = 10240;

// A function-scope trace: "entering..." when made, "exiting..." when it goes, at its level.
class KrScopeLogger {
public:
    // channel: "KrBaseLib", "KrPluginLib"...; function: "Class::Method"; level: 0-5 (other values
    // write at information level).
    KrScopeLogger(const char* channel, const char* function, int level = 5);
    // Writes the exit trace; never throws.
    ~KrScopeLogger();
    KrScopeLogger(const KrScopeLogger&) = delete;
    KrScopeLogger& operator=(const KrScopeLogger&) = delete;

    // Writes at the trace's own level, when enabled. A null text writes nothing.
    void Write(const char* text) const;
    void Write(const std::string& text) const { Write(text.c_str()); }

    LONG Logger() const { return logger_; }
    int Level() const { return level_; }
    const std::string& Channel() const { return channel_; }
    const std::string& Function() const { return function_; }

    // Writes at a given level, when enabled on the trace's logger (narrow and wide texts).
    void WriteAt(int level, const char* text) const;
    void WriteAt(int level, const std::string& text) const { WriteAt(level, text.c_str()); }
    void WriteWideAt(int level, const std::u16string& text) const;

private:
    LONG logger_ = 0;
    std::string channel_;
    std::string function_;
    int level_;
};

// One class's logger, obtained when made: writes only at the levels its channel has enabled and
// never lets a logging failure reach the caller.
class KrClassLog {
public:
    enum Level { kError, kWarn, kInfo, kDebug };

    explicit KrClassLog(const char* name) noexcept;
    // 0 when no logging controller was set up when the logger was made.
    LONG Handle() const { return logger_; }
    void operator()(Level level, const std::string& text) const noexcept;

private:
    LONG logger_ = 0;
};

// The text of the calling thread's last error, at error level on the trace's logger.
void KrLog_WriteLastError(const KrScopeLogger& trace);
// The system's text for an HRESULT, at error level on the trace's logger.
void KrLog_WriteHResult(const KrScopeLogger& trace, HRESULT code);
