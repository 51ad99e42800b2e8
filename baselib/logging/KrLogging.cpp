/*
 * Carries a module's trace lines to a COM logging component that several modules can share. The
 * module's KrLoggingManager holds a counted KrLoggingWrapper, which holds the component's
 * interface; Initialize, SetController or AdoptWrapperOf fills it, and the first to succeed stays
 * until Uninitialize. KrScopeLogger and KrClassLog fetch a logger handle once, then ask whether a
 * level is on before they write. Level questions and writes take a reference under the locks and
 * call the component after releasing them; a failed result becomes a KrComError. Without an
 * interface, handles are 0, questions answer false and writes do nothing.
 */
#include "baselib/KrLogging.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/com_bstr.h"
#include "platform/core.h"
#include "platform/kernel.h"

using platform::com::ComPtr;

namespace {

// Success codes other than S_OK, such as S_FALSE, pass; a failure is thrown with the interface it
// came from.
void Check(HRESULT hr)
{
    if (FAILED(hr)) throw KrComError(hr, IID_IKrLogging);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// KrLoggingWrapper
// ---------------------------------------------------------------------------------------------

KrLoggingWrapper* KrLoggingWrapper::Create() noexcept
{
    // Gives null when memory runs out, which Initialize and SetController test for before they use
    // the wrapper.
    return new (std::nothrow) KrLoggingWrapper();
}

void KrLoggingWrapper::Destroy(KrLoggingWrapper* wrapper) noexcept
{
    delete wrapper;
}

KrLoggingWrapper::~KrLoggingWrapper()
{
    // Gives back the reference that SetInterface took.
    if (logging_) logging_->Release();
}

ComPtr<IKrLogging> KrLoggingWrapper::Interface() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The reference is made while the lock is held, so SetInterface cannot swap and release the
    // interface between reading the pointer and counting it.
    return ComPtr<IKrLogging>(logging_);
}

bool KrLoggingWrapper::HasInterface() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logging_ != nullptr;
}

// Counts the new interface before releasing the old one, so setting the same one again cannot drop
// its last reference. The old one is released after the lock is gone, because Release may run the
// component's own code. Null empties the wrapper.
void KrLoggingWrapper::SetInterface(IKrLogging* logging)
{
    if (logging) logging->AddRef();
    IKrLogging* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(logging_, logging);
    }
    if (old) old->Release();
}

void KrLoggingWrapper::SetInterfaceFrom(IUnknown* controller)
{
    // Emptied first, so an earlier interface does not survive a controller that is null or lacks
    // the interface.
    SetInterface(nullptr);
    IKrLogging* logging = nullptr;
    // The result code does not matter: an object without the interface leaves the wrapper empty.
    if (controller) controller->QueryInterface(IID_IKrLogging, reinterpret_cast<void**>(&logging));
    if (logging) {
        SetInterface(logging);
        // SetInterface took a reference of its own; this gives back the one from QueryInterface.
        logging->Release();
    }
}

std::uint32_t KrLoggingWrapper::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

// The count stands for the modules that share the wrapper: AdoptWrapperOf raises it, and the
// module that brings it to 0 destroys the wrapper.
std::uint32_t KrLoggingWrapper::Increment()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ++count_;
}

std::uint32_t KrLoggingWrapper::Decrement()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops at 0, since the unsigned counter would otherwise wrap around to 4,294,967,295 and the
    // wrapper would seem to be in use.
    if (count_ != 0) --count_;
    return count_;
}

// ---------------------------------------------------------------------------------------------
// KrLoggingManager
// ---------------------------------------------------------------------------------------------

KrLoggingManager& KrLoggingManager::Module()
{
    // Shut down when the module unloads, but never destroyed: objects destroyed after it may
    // still trace, and then find an idle client instead of a dead one.
    alignas(KrLoggingManager) static unsigned char storage[sizeof(KrLoggingManager)];
    static KrLoggingManager* manager = new (storage) KrLoggingManager();
    // Its destructor runs at unload and takes the manager down. Failures are swallowed there,
    // because an exception leaving a destructor would end the process.
    static struct Shutdown {
        ~Shutdown()
        {
            try {
                manager->Uninitialize();
            } catch (...) {
            }
        }
    } shutdown;
    return *manager;
}

KrLoggingManager::~KrLoggingManager()
{
    try {
        Uninitialize();
    } catch (...) {
        // The module is going away; a failing component cannot be reported any more.
    }
}

// Works in three steps: prepares the wrapper and COM under the lock, creates and asks the
// component without it, then installs the result under it again. Keeping the lock during the
// middle step would block other threads' trace calls for as long as the component takes. Does
// nothing once a controller is set.
void KrLoggingManager::Initialize(const std::u16string& applicationName)
{
    KrLoggingWrapper* wrapper = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (controllerSet_) return;
        if (!wrapper_) {
            wrapper_ = KrLoggingWrapper::Create();
            if (!wrapper_) return;
        }
        wrapper = wrapper_;
        // Balanced by Uninitialize only when it took: a refused initialisation must not be undone.
        HRESULT hr = CoInitialize(nullptr);
        // CoInitialize also succeeds when COM is already up on the thread, and each success needs
        // its own CoUninitialize. The first one is remembered for Uninitialize; one from a
        // repeated call is balanced at once.
        if (SUCCEEDED(hr) && !comInitialized_) {
            comInitialized_ = true;
        } else if (SUCCEEDED(hr)) {
            CoUninitialize();
        }
    }

    ComPtr<IKrLogging> created;
    // A component that cannot be created is no error: the wrapper stays empty, and because
    // controllerSet_ is still false a later call may try again.
    if (FAILED(CoCreateInstance(CLSID_KrLogging, nullptr, CLSCTX_ALL, IID_IKrLogging,
                                reinterpret_cast<void**>(&created))) ||
        !created) {
        return;
    }
    ComPtr<IUnknown> controller;
    Check(created->LogControllerUnknown(&controller));
    ComPtr<IKrLogging> chosen;
    if (controller) {
        // Another module of the process started logging first: write through its controller.
        controller->QueryInterface(IID_IKrLogging, reinterpret_cast<void**>(&chosen));
    } else {
        platform::com::Bstr name(applicationName);
        if (!name.Get() && !applicationName.empty()) throw KrComError(E_OUTOFMEMORY, IID_IKrLogging);
        Check(created->Initialize(name.Get()));
        chosen = created;
    }
    // Reached when the other module's controller does not offer the interface; this module then
    // goes on without logging.
    if (!chosen) return;

    std::lock_guard<std::mutex> lock(mutex_);
    if (wrapper_ != wrapper || controllerSet_) return;  // shut down or started meanwhile
    wrapper_->SetInterface(chosen.Get());
    controllerSet_ = true;
}

void KrLoggingManager::SetController(IUnknown* controller)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (controllerSet_ || !controller) return;
    if (!wrapper_) {
        wrapper_ = KrLoggingWrapper::Create();
        if (!wrapper_) return;
    }
    wrapper_->SetInterfaceFrom(controller);
    // Set just when the object offered the interface; otherwise a later SetController, Initialize
    // or AdoptWrapperOf may still succeed.
    if (wrapper_->HasInterface()) controllerSet_ = true;
}

bool KrLoggingManager::AdoptWrapperOf(KrLoggingManager& other)
{
    // Must come before the locks, since locking the same mutex twice is undefined behaviour.
    if (&other == this) return false;
    // Takes both locks without risk of deadlock, even when two modules adopt from each other at
    // the same time.
    std::scoped_lock lock(mutex_, other.mutex_);
    // A wrapper counted down to 0 is being destroyed by the other module's shut-down, which keeps
    // it only to write its last line: sharing it now would keep it past its end.
    if (controllerSet_ || !other.wrapper_ || other.wrapper_->Count() == 0) return false;
    // This module may hold a wrapper without a controller, as when Initialize could not create the
    // component; it is given up before the shared one takes its place.
    if (wrapper_) ReleaseWrapperLocked();
    other.wrapper_->Increment();
    wrapper_ = other.wrapper_;
    controllerSet_ = true;
    return true;
}

// Drops this module's use of its wrapper; the last module destroys it.
void KrLoggingManager::ReleaseWrapperLocked()
{
    // The caller must hold mutex_ and have a wrapper_ that is not null. Clearing both fields
    // afterwards lets the module be started again.
    if (wrapper_->Decrement() == 0) KrLoggingWrapper::Destroy(wrapper_);
    wrapper_ = nullptr;
    controllerSet_ = false;
}

void KrLoggingManager::Uninitialize()
{
    // The state is taken down even when a line cannot be written; the failure follows afterwards.
    std::exception_ptr failure;
    // Remembers the first failure and lets the following steps run; the end of the function throws
    // it again.
    auto write = [&](const char* text) {
        try {
            if (IsInfoEnabled(0)) Info(0, text);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    write("KrLoggingManager::Uninitialize: Entering.");
    if (Wrapper()) {
        write("KrLoggingManager::Uninitialize: Releasing KrLoggingWrapper.");
        KrLoggingWrapper* doomed = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With two modules sharing, the first shut-down takes the count from 2 to 1 and merely
            // lets go. The second takes it to 0: wrapper_ then stays set so that the line below
            // can still be written through it, while the 0 makes AdoptWrapperOf refuse it.
            if (wrapper_ && wrapper_->Decrement() == 0) {
                doomed = wrapper_;  // kept until its last line is out
            } else {
                wrapper_ = nullptr;  // the other modules keep the wrapper
                controllerSet_ = false;
            }
        }
        if (doomed) {
            write("KrLoggingManager::Uninitialize: KrLoggingWrapper's RefCount is Zero. Deleting it.");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wrapper_ = nullptr;
                controllerSet_ = false;
            }
            // Comes after wrapper_ is cleared, so no new look-up finds the wrapper, and before
            // CoUninitialize, so the wrapper gives back its interface while COM is still up.
            KrLoggingWrapper::Destroy(doomed);
        }
    }
    bool uninitializeCom = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read and cleared in one step under the lock, so a second shut-down does not call
        // CoUninitialize again.
        uninitializeCom = std::exchange(comInitialized_, false);
    }
    if (uninitializeCom) CoUninitialize();
    if (failure) std::rethrow_exception(failure);
}

bool KrLoggingManager::ControllerSet() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controllerSet_;
}

bool KrLoggingManager::ComInitialized() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return comInitialized_;
}

// The pointer is borrowed: after the lock is released a shut-down may destroy the wrapper.
// Uninitialize uses it as a null test.
KrLoggingWrapper* KrLoggingManager::Wrapper() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wrapper_;
}

// The gate for level questions and writes: null while suspended_ is set or when there is no
// interface. The returned reference lets the caller use the component without holding the
// manager's lock.
ComPtr<IKrLogging> KrLoggingManager::Active() const
{
    if (suspended_.load()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wrapper_) return nullptr;
    return wrapper_->Interface();
}

LONG KrLoggingManager::GetLogger(const char* name)
{
    // Goes to the wrapper directly and not through Active, so a handle can be fetched even while
    // suspended_ is set. An answer of 0 means no logger, and KrScopeLogger and KrClassLog test for
    // it.
    ComPtr<IKrLogging> logging;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wrapper_) logging = wrapper_->Interface();
    }
    if (!logging) return 0;
    LONG handle = 0;
    Check(logging->GetLogger(name ? name : "", &handle));
    return handle;
}

LONG KrLoggingManager::GetLoggerW(const char16_t* name)
{
    ComPtr<IKrLogging> logging;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wrapper_) logging = wrapper_->Interface();
    }
    if (!logging) return 0;
    platform::com::Bstr bstr(name ? name : u"");
    // Here a null string is taken for a failed allocation and thrown as E_OUTOFMEMORY; a null name
    // has already been replaced by an empty one.
    if (!bstr.Get()) throw KrComError(E_OUTOFMEMORY, IID_IKrLogging);
    LONG handle = 0;
    Check(logging->GetLoggerW(bstr.Get(), &handle));
    return handle;
}

// `query` names one of the component's level questions, so the handling of a missing component and
// of failed calls exists once. Without a component the answer is false, which lets callers skip
// formatting text.
bool KrLoggingManager::Ask(Query query, LONG logger)
{
    ComPtr<IKrLogging> logging = Active();
    if (!logging) return false;
    VARIANT_BOOL on = VARIANT_FALSE;
    Check((logging.Get()->*query)(logger, &on));
    return on == VARIANT_TRUE;
}

// This and the four questions after it differ in the member they pass to Ask. They throw
// KrComError when the component reports a failure.
bool KrLoggingManager::IsDebugEnabled(LONG logger)
{
    return Ask(&IKrLogging::IsDebugEnabled, logger);
}
bool KrLoggingManager::IsInfoEnabled(LONG logger)
{
    return Ask(&IKrLogging::IsInfoEnabled, logger);
}
bool KrLoggingManager::IsWarnEnabled(LONG logger)
{
    return Ask(&IKrLogging::IsWarnEnabled, logger);
}
bool KrLoggingManager::IsErrorEnabled(LONG logger)
{
    return Ask(&IKrLogging::IsErrorEnabled, logger);
}
bool KrLoggingManager::IsFatalEnabled(LONG logger)
{
    return Ask(&IKrLogging::IsFatalEnabled, logger);
}

// Does not ask whether the level is on; that is up to the caller. Null text is written as an empty
// line.
void KrLoggingManager::Write(NarrowWrite write, LONG logger, const char* text)
{
    ComPtr<IKrLogging> logging = Active();
    if (!logging) return;
    Check((logging.Get()->*write)(logger, text ? text : ""));
}

void KrLoggingManager::WriteWide(WideWrite write, LONG logger, const char16_t* text, std::size_t length)
{
    ComPtr<IKrLogging> logging = Active();
    if (!logging) return;
    // With null text the length is forced to 0, so a length passed along with it is not used to
    // read from the empty literal.
    platform::com::Bstr bstr(std::u16string_view(text ? text : u"", text ? length : 0));
    if (!bstr.Get()) throw KrComError(E_OUTOFMEMORY, IID_IKrLogging);
    Check((logging.Get()->*write)(logger, bstr.Get()));
}

// The writers from here on choose the component's member for their level and leave the rest to
// Write or WriteWide.
void KrLoggingManager::Debug(LONG logger, const char* text)
{
    Write(&IKrLogging::Debug, logger, text);
}
void KrLoggingManager::Info(LONG logger, const char* text)
{
    Write(&IKrLogging::Info, logger, text);
}
void KrLoggingManager::Warn(LONG logger, const char* text)
{
    Write(&IKrLogging::Warn, logger, text);
}
void KrLoggingManager::Error(LONG logger, const char* text)
{
    Write(&IKrLogging::Error, logger, text);
}
void KrLoggingManager::Fatal(LONG logger, const char* text)
{
    Write(&IKrLogging::Fatal, logger, text);
}
void KrLoggingManager::DebugW(LONG logger, const char16_t* text)
{
    WriteWide(&IKrLogging::DebugW, logger, text, platform::WideLength(text));
}
// Passes the string's own size, so its end need not be searched for as with a bare pointer.
void KrLoggingManager::DebugW(LONG logger, const std::u16string& text)
{
    WriteWide(&IKrLogging::DebugW, logger, text.c_str(), text.size());
}
void KrLoggingManager::InfoW(LONG logger, const char16_t* text)
{
    WriteWide(&IKrLogging::InfoW, logger, text, platform::WideLength(text));
}
void KrLoggingManager::InfoW(LONG logger, const std::u16string& text)
{
    WriteWide(&IKrLogging::InfoW, logger, text.c_str(), text.size());
}
void KrLoggingManager::WarnW(LONG logger, const char16_t* text)
{
    WriteWide(&IKrLogging::WarnW, logger, text, platform::WideLength(text));
}
void KrLoggingManager::WarnW(LONG logger, const std::u16string& text)
{
    WriteWide(&IKrLogging::WarnW, logger, text.c_str(), text.size());
}
void KrLoggingManager::ErrorW(LONG logger, const char16_t* text)
{
    WriteWide(&IKrLogging::ErrorW, logger, text, platform::WideLength(text));
}
void KrLoggingManager::ErrorW(LONG logger, const std::u16string& text)
{
    WriteWide(&IKrLogging::ErrorW, logger, text.c_str(), text.size());
}

// ---------------------------------------------------------------------------------------------
// Start, hand-over, shut-down
// ---------------------------------------------------------------------------------------------

void KrLog_Initialize(const std::u16string& applicationName)
{
    KrLoggingManager& m = KrLoggingManager::Module();
    m.Initialize(applicationName);
    // Asked after the start: when no component could be had the answer is false, and the text is
    // not even formatted.
    if (m.IsInfoEnabled(0)) m.InfoW(0, FormatStringW(u"Initializing the Logger for %ls app.", applicationName.c_str()));
}

void KrLog_ReinitializeFromUnknown(IUnknown* controller, const std::u16string& moduleName)
{
    KrLoggingManager& m = KrLoggingManager::Module();
    // A null controller changes nothing in the manager; the error line goes out if logging was
    // already running with the error level on.
    if (controller) {
        m.SetController(controller);
        if (m.IsInfoEnabled(0)) {
            m.InfoW(0, FormatStringW(u"Re-initialized the Logger from %ls module using IUnknown.", moduleName.c_str()));
        }
    } else if (m.IsErrorEnabled(0)) {
        m.ErrorW(0, FormatStringW(u"Re-initialization from %ls module using IUnknown cannot be completed as the "
                                  u"incoming IUnknown is null",
                                  moduleName.c_str()));
    }
}

// `other` is borrowed for the call. Afterwards the two modules share one wrapper, and each must
// shut down for it to be destroyed.
void KrLog_ReinitializeFromWrapper(KrLoggingManager* other, const std::u16string& moduleName)
{
    KrLoggingManager& m = KrLoggingManager::Module();
    if (other) {
        m.AdoptWrapperOf(*other);
        if (m.IsInfoEnabled(0)) {
            m.InfoW(0, FormatStringW(u"Re-initialized the Logger from %ls module by using KrLogWrapper.",
                                     moduleName.c_str()));
        }
    } else if (m.IsErrorEnabled(0)) {
        m.ErrorW(0, FormatStringW(u"Re-initialization from %ls module using KrLogWrapper cannot be completed as the "
                                  u"incoming Wrapper is null",
                                  moduleName.c_str()));
    }
}

void KrLog_Uninitialize()
{
    KrLoggingManager& m = KrLoggingManager::Module();
    if (m.IsInfoEnabled(0)) m.Info(0, "KrLog_Uninitialize: Entering.");
    // May throw a failure to write one of its lines, but does so after the state has been taken
    // down.
    m.Uninitialize();
}

// ---------------------------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------------------------

std::string FormatString(const char* format, ...)
{
    char buffer[kKrFormatBufferSize];
    // Makes the buffer an empty text, which is what a null format returns.
    buffer[0] = 0;
    if (format) {
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, kKrFormatBufferSize, format, args);
        va_end(args);
    }
    // The text is cut to kKrFormatBufferSize - 1 characters, with the last place kept for the
    // terminator.
    buffer[kKrFormatBufferSize - 1] = 0;
    std::string result;
    // Making the string may run out of memory; the caller then gets an empty text and no
    // exception.
    try {
        result = buffer;
    } catch (...) {
    }
    return result;
}

std::u16string FormatStringW(const char16_t* format, ...)
{
    std::u16string result;
    if (!format) return result;
    try {
        std::va_list args;
        va_start(args, format);
        try {
            result = platform::VFormatW(format, args);
        } catch (...) {
            // va_end has to run on this way out too. The exception then goes to the outer handler,
            // which returns an empty text.
            va_end(args);
            throw;
        }
        va_end(args);
        // The text ends at its first NUL, as a terminated buffer would.
        std::size_t end = result.find(u'\0');
        if (end != std::u16string::npos) result.resize(end);
        // The same limit as in FormatString, counted in UTF-16 units and without a terminator.
        if (result.size() > kKrFormatBufferSize - 1) result.resize(kKrFormatBufferSize - 1);
    } catch (...) {
        result.clear();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// KrScopeLogger
// ---------------------------------------------------------------------------------------------

KrScopeLogger::KrScopeLogger(const char* channel, const char* function, int level)
    : channel_(channel ? channel : ""), function_(function ? function : ""), level_(level)
{
    KrLoggingManager& m = KrLoggingManager::Module();
    // The logger's name joins the two parts, as in "KrBaseLib.KrBase::LaunchCommand". A handle of
    // 0 means that logging is not running; a component that refuses makes GetLogger throw, and the
    // constructor lets that through to the function being traced.
    logger_ = m.GetLogger((channel_ + "." + function_).c_str());
    if (logger_ != 0) {
        Write("entering...");
    } else {
        // Without a handle the entry is noted in the debugger's output, and the destructor writes
        // no matching "exiting..." line.
        OutputDebugStringA(("[" + channel_ + " | " + function_ + "] Failed to create logger object").c_str());
    }
}

KrScopeLogger::~KrScopeLogger()
{
    try {
        if (logger_ != 0) Write("exiting...");
    } catch (...) {
        // A trace must never end the function it traces.
    }
}

void KrScopeLogger::Write(const char* text) const
{
    if (!text) return;
    // Uses the scope's own level: 1 to 5 stay as they are, 0 stays silent, and others, such as 7
    // or -1, become 4 (info).
    WriteAt(level_ >= 1 && level_ <= 5 ? level_ : (level_ == 0 ? 0 : 4), text);
}

void KrScopeLogger::WriteAt(int level, const char* text) const
{
    if (!text) return;
    KrLoggingManager& m = KrLoggingManager::Module();
    // From 1 to 5 the levels are fatal, error, warn, info and debug; 4 and values out of range
    // take the default branch. The level is asked for first, so a line that is switched off is not
    // handed to the component.
    switch (level) {
        case 0:
            return;
        case 1:
            if (m.IsFatalEnabled(logger_)) m.Fatal(logger_, text);
            return;
        case 2:
            if (m.IsErrorEnabled(logger_)) m.Error(logger_, text);
            return;
        case 3:
            if (m.IsWarnEnabled(logger_)) m.Warn(logger_, text);
            return;
        case 5:
            if (m.IsDebugEnabled(logger_)) m.Debug(logger_, text);
            return;
        default:
            if (m.IsInfoEnabled(logger_)) m.Info(logger_, text);
            return;
    }
}

void KrScopeLogger::WriteWideAt(int level, const std::u16string& text) const
{
    // Numbered as in WriteAt, except that level 1 writes nothing: a fatal line has to go out as
    // narrow text.
    KrLoggingManager& m = KrLoggingManager::Module();
    switch (level) {
        case 0:
        case 1:  // the component's wide fatal write is not used
            return;
        case 2:
            if (m.IsErrorEnabled(logger_)) m.ErrorW(logger_, text);
            return;
        case 3:
            if (m.IsWarnEnabled(logger_)) m.WarnW(logger_, text);
            return;
        case 5:
            if (m.IsDebugEnabled(logger_)) m.DebugW(logger_, text);
            return;
        default:
            if (m.IsInfoEnabled(logger_)) m.InfoW(logger_, text);
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// System texts
// ---------------------------------------------------------------------------------------------

namespace {

// The system's text for a code in a LocalAlloc block, or null with the last error set.
LPWSTR SystemText(DWORD code)
{
    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `text`, hence the cast of a pointer to the pointer. Inserts are ignored because no arguments
    // are supplied for the placeholders a system text may hold.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0) {
        if (text) LocalFree(text);
        return nullptr;
    }
    // The caller must free the block with LocalFree; both callers put it into a LocalText for
    // that.
    return text;
}

// Frees a text from SystemText at the end of the scope, also when logging throws. It must not be
// copied, as both copies would free the same block.
struct LocalText {
    LPWSTR text;
    ~LocalText()
    {
        if (text) LocalFree(text);
    }
};

}  // namespace

// Cannot throw, so it can serve where a failure would have nowhere to go. If logging is not
// running or refuses, the handle is 0 and operator() returns at once.
KrClassLog::KrClassLog(const char* name) noexcept
{
    try {
        logger_ = KrLoggingManager::Module().GetLogger(name);
    } catch (...) {
        logger_ = 0;
    }
}

void KrClassLog::operator()(Level level, const std::string& text) const noexcept
{
    if (!logger_) return;
    try {
        KrLoggingManager& log = KrLoggingManager::Module();
        // A value outside the four levels writes nothing. Failures from the questions and writes
        // end in the handler below, so a log line does not disturb its caller.
        switch (level) {
            case kError:
                if (log.IsErrorEnabled(logger_)) log.Error(logger_, text);
                break;
            case kWarn:
                if (log.IsWarnEnabled(logger_)) log.Warn(logger_, text.c_str());
                break;
            case kInfo:
                if (log.IsInfoEnabled(logger_)) log.Info(logger_, text.c_str());
                break;
            case kDebug:
                if (log.IsDebugEnabled(logger_)) log.Debug(logger_, text);
                break;
        }
    } catch (...) {
    }
}

void KrLog_WriteLastError(const KrScopeLogger& trace)
{
    // Must be the first statement: the calls after it may change the thread's last error.
    DWORD code = GetLastError();
    LocalText message{SystemText(code)};
    KrLoggingManager& m = KrLoggingManager::Module();
    if (message.text) {
        if (m.IsErrorEnabled(trace.Logger())) {
            m.ErrorW(trace.Logger(), FormatStringW(u"GetLastError() = %u: %s", code, message.text));
        }
    } else {
        // Here the last error is FormatMessageW's own, so the line gives the code asked about and
        // then why it has no text: "GetLastError() = 2, 317".
        DWORD failure = GetLastError();
        if (m.IsErrorEnabled(trace.Logger())) {
            m.ErrorW(trace.Logger(), FormatStringW(u"GetLastError() = %u, %u", code, failure));
        }
    }
}

void KrLog_WriteHResult(const KrScopeLogger& trace, HRESULT code)
{
    LocalText message{SystemText(static_cast<DWORD>(code))};
    KrLoggingManager& m = KrLoggingManager::Module();
    char16_t head[128];
    if (message.text) {
        // The code is written in hexadecimal, as in "HRESULT = 0x80070005", with the system's text
        // after a colon below.
        StringCchPrintfW(head, 128, u"HRESULT = 0x%X", static_cast<DWORD>(code));
        if (m.IsErrorEnabled(trace.Logger())) {
            m.ErrorW(trace.Logger(), FormatStringW(u"%s: %s", head, message.text));
        }
    } else {
        // Without a text the second number is the last error left by the failed look-up, not part
        // of the HRESULT.
        StringCchPrintfW(head, 128, u"HRESULT = 0x%X, %u", static_cast<DWORD>(code), GetLastError());
        if (m.IsErrorEnabled(trace.Logger())) m.ErrorW(trace.Logger(), FormatStringW(u"%s", head));
    }
}
