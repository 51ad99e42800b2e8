// The icon of PDF containers: the icon of the file type inside, the PDF icon for a plain PDF.
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "baselib/KrLogging.h"
#include "context_menu_module.h"
#include "platform/registry_stamp.h"
#include "platform/shell.h"
#include "shell/KrContextMenuImpl.h"

namespace {

// An icon location "file,index": the file and the (signed) index; false without a file.
bool SplitLocation(const std::u16string& location, std::u16string* file, int* index)
{
    std::vector<std::u16string> tokens;
    std::size_t start = 0;
    while (start <= location.size()) {
        std::size_t comma = location.find(u',', start);
        if (comma == std::u16string::npos) comma = location.size();
        std::u16string token = KrBase::TrimString(location.substr(start, comma - start), u" \t\r\n");
        if (!token.empty()) tokens.push_back(std::move(token));
        start = comma + 1;
    }
    if (tokens.empty()) return false;
    *file = tokens[0];
    *index = 0;
    if (tokens.size() > 1) {
        try {
            *index = std::stoi(KrBase::AStringFromW(tokens[1]));
        } catch (const std::exception&) {
            *index = 0;
        }
    }
    return true;
}

// The shell asks for the icon of every PDF it shows, again each time it shows it, and the lookup
// is a dozen registry reads and conversions, several times the cost of the container test. So the
// answer for an extension is kept for as long as the registry stands where it stood when the
// answer was read; a location without environment variables is kept split, as expanding it
// changes nothing. While a logging component is installed every lookup runs, so that its trace
// is written as before.
class IconAnswers {
public:
    struct Answer {
        platform::registry::ChangeStamp stamp;
        UINT codePage = 0;  // the index text is read through the ANSI code page
        std::u16string location;
        bool split = false;  // file and index hold the location, found tells whether it names one
        bool found = false;
        std::u16string file;
        int index = 0;
    };

    // The registered icon of an extension; false when the lookup failed.
    bool Icon(const std::u16string& extension, std::u16string* file, int* index)
    {
        platform::registry::ChangeStamp before;
        const bool keep = !KrLoggingManager::Module().Wrapper() && platform::registry::GetChangeStamp(&before);
        const UINT codePage = GetACP();
        if (keep) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = answers_.find(extension);
            if (it != answers_.end() && it->second.stamp == before && it->second.codePage == codePage) {
                const Answer& a = it->second;
                if (!a.split) return FromLocation(a.location, file, index);
                if (!a.found) return false;
                *file = a.file;
                *index = a.index;
                return true;
            }
        }
        Answer a;
        a.stamp = before;
        a.codePage = codePage;
        a.location = KrBase::GetDefaultIconForExtension(extension);
        const bool found = FromLocation(a.location, file, index);
        platform::registry::ChangeStamp after;
        if (keep && platform::registry::GetChangeStamp(&after) && after == before) {
            a.split = a.location.find(u'%') == std::u16string::npos;
            a.found = found;
            if (a.split && found) {
                a.file = *file;
                a.index = *index;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (answers_.size() >= kMaxAnswers) answers_.clear();
            answers_[extension] = std::move(a);
        }
        return found;
    }

private:
    static constexpr std::size_t kMaxAnswers = 256;

    static bool FromLocation(const std::u16string& location, std::u16string* file, int* index)
    {
        if (location.empty() || location.find(u"<LOG>") != std::u16string::npos) return false;
        return SplitLocation(KrBase::ExpandEnvironmentStrings(location), file, index);
    }

    std::mutex mutex_;
    std::unordered_map<std::u16string, Answer> answers_;
};

IconAnswers& Answers()
{
    static IconAnswers answers;
    return answers;
}

// The registered icon of an extension; false when the lookup failed.
bool IconOfExtension(const std::u16string& extension, std::u16string* file, int* index)
{
    if (extension.empty()) return false;
    return Answers().Icon(extension, file, index);
}

}  // namespace

extern "C" KR_SHELL_EXPORT HRESULT fnGetIconLocation(UINT, LPWSTR iconFile, UINT size, int* index, UINT* outFlags,
                                                     LPCWSTR path)
{
    int ownIndex = 0;
    UINT ownFlags = 0;
    if (!index) index = &ownIndex;
    if (!outFlags) outFlags = &ownFlags;
    *index = 0;
    *outFlags = 0;
    try {
        const std::u16string file = path ? path : u"";
        std::u16string icon;
        int at = 0;
        std::u16string inner;
        const bool found = KrFileTools::FilePathIsKrPDFWithExtension(file, false, &inner)
                               ? IconOfExtension(KrBase::LoweredString(inner), &icon, &at)
                               : IconOfExtension(u"pdf", &icon, &at);
        if (!found) {
            icon = KrBase::ExpandEnvironmentStrings(u"%SystemRoot%\\system32\\shell32.dll");
            at = 0;
        }
        shell::CopyToBuffer(icon, iconFile, size);
        *index = at;
        *outFlags = GIL_DONTCACHE;
        return S_OK;
    } catch (...) {
        *index = 0;
        *outFlags = 0;
        return S_FALSE;
    }
}
