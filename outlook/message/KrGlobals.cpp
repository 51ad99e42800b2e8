/*
 * Holds the process-wide globals object with its error report file and the entry id of the
 * selected message. PrintMessage writes only between OpenErrorFile and CloseErrorFile, and the
 * entry id is guarded by a mutex.
 */
#include "outlook/KrGlobals.h"

#include <cstdarg>
#include <ctime>

KrGlobals gGlobals;

KrGlobals::~KrGlobals()
{
    CloseErrorFile();
    m_application = nullptr;
}

int KrGlobals::PrintMessage(const char* tag, const char* format, ...)
{
    char message[1024];
    std::va_list args;
    va_start(args, format);
    if (format) {
        // Text beyond 1023 characters is cut off.
        std::vsnprintf(message, sizeof message, format, args);
    } else {
        message[0] = 0;
    }
    va_end(args);
    if (!errorFile_) return 0;

    std::time_t now = std::time(nullptr);
    char when[30] = "";  // ctime's text, with its line feed
    std::tm local{};
    if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y\n", &local);
    if (!tag) tag = "";
    std::fprintf(errorFile_, "----- Error Begin: %s -----\n%s\n", tag, when);
    // The message is already formatted, so a percent sign in it must not be interpreted a second
    // time.
    std::fputs(message, errorFile_);
    std::fprintf(errorFile_, "\n\n<%s>\n", m_productText.c_str());
    std::fprintf(errorFile_, "<%s>\n", m_builtForText.c_str());
    std::fprintf(errorFile_, "<%s>\n", m_windowsText.c_str());
    std::fprintf(errorFile_, "-----  Error End: %s  -----\n\n", tag);
    // Flushed at once, so that the report reaches the file even if the process dies next.
    std::fflush(errorFile_);
    return 0;
}

bool KrGlobals::OpenErrorFile(const std::string& path)
{
    CloseErrorFile();
    errorFile_ = std::fopen(path.c_str(), "a");
    if (!errorFile_) return false;
    errorPath_ = path;
    return true;
}

void KrGlobals::CloseErrorFile()
{
    if (errorFile_) std::fclose(errorFile_);
    errorFile_ = nullptr;
    errorPath_.clear();
}

void KrGlobals::SetSelectedEntryId(EntryId entryId)
{
    std::lock_guard<std::mutex> lock(selectedMutex_);
    selectedEntryId_ = std::move(entryId);
}

// Returns a copy made under the lock, so another thread can change the selection while the caller
// uses it.
KrGlobals::EntryId KrGlobals::SelectedEntryId() const
{
    std::lock_guard<std::mutex> lock(selectedMutex_);
    return selectedEntryId_;
}
