// BSTR, list and path conversions.
#include "baselib/KrBase.h"

#include <algorithm>
#include <iterator>
#include "baselib/KrLogging.h"
#include "platform/kernel.h"
#include "platform/shell.h"

namespace {

constexpr char kChannel[] = "KrBaseLib";
constexpr char16_t kSeparator = u'/';

// The lexical full path and the offset of its last component (npos when it ends in the
// separator). Paths have no length limit here.
bool FullPath(const std::u16string& path, std::u16string& full, std::size_t& filePart)
{
    if (path.empty()) return false;
    std::u16string buffer(MAX_PATH, u'\0');
    LPWSTR part = nullptr;
    // If the path fits, n is its length without the terminating zero; if not, it is the size
    // needed with the zero. That is why n >= buffer.size() means too small, and why the second
    // call gets a buffer of n.
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), &part);
    if (n >= buffer.size()) {
        buffer.assign(n, u'\0');
        n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), &part);
        // The path can be resolved against a current folder that changed between the calls, so the
        // second result is checked as well.
        if (n >= buffer.size()) return false;
    }
    if (n == 0) return false;
    // `part` points into the buffer, so it has to become an offset before the buffer is resized
    // and moved.
    filePart = part ? static_cast<std::size_t>(part - buffer.data()) : std::u16string::npos;
    buffer.resize(n);
    full = std::move(buffer);
    return true;
}

std::u16string KnownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    std::u16string result;
    // The flag creates the folder if it does not exist yet. The text is copied because the
    // system's buffer is released on the next line.
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path) result = path;
    // Must run whether or not the call succeeded; a null pointer is accepted.
    CoTaskMemFree(path);
    while (result.size() > 1 && result.back() == kSeparator) result.pop_back();
    return result;
}

}  // namespace

// A null BSTR gives an empty string. The text is copied and not freed, so the caller still owns
// the BSTR.
std::u16string KrBase::WStringFromBSTR(BSTR text)
{
    KrScopeLogger trace(kChannel, "KrBase::WStringFromBSTR", 5);
    if (!text) return {};
    return std::u16string(text, platform::WideLength(text));
}

std::string KrBase::AStringFromBSTR(BSTR text)
{
    KrScopeLogger trace(kChannel, "KrBase::AStringFromBSTR", 5);
    if (!text) return {};
    return AStringFromW(std::u16string(text, platform::WideLength(text)));
}

std::list<std::u16string> KrBase::WStringListFromA(const std::list<std::string>& list)
{
    std::list<std::u16string> out;
    // One result per item, in the same order, so positions in the two lists correspond.
    for (const std::string& item : list) out.push_back(WStringFromA(item));
    return out;
}

std::list<std::string> KrBase::AStringListFromW(const std::list<std::u16string>& list)
{
    std::list<std::string> out;
    for (const std::u16string& item : list) out.push_back(AStringFromW(item));
    return out;
}

std::list<std::u16string> KrBase::WStringListFromUTF8(const std::list<std::string>& list)
{
    std::list<std::u16string> out;
    for (const std::string& item : list) out.push_back(WStringFromUTF8(item));
    return out;
}

std::list<std::string> KrBase::UTF8StringListFromW(const std::list<std::u16string>& list)
{
    std::list<std::string> out;
    for (const std::u16string& item : list) out.push_back(UTF8StringFromW(item));
    return out;
}

std::string KrBase::StringFromVector(const std::vector<char>& bytes)
{
    // Copies by range, so zero bytes inside the data are kept.
    return std::string(bytes.begin(), bytes.end());
}

std::u16string KrBase::NormalizedFilepathFromFilepath(const std::u16string& path)
{
    KrScopeLogger trace(kChannel, "KrBase::NormalizedFilepathFromFilepath", 5);
    if (!path.empty()) {
        std::u16string buffer(MAX_PATH, u'\0');
        // The long form is tried first. It needs a path that exists, so for one that does not the
        // code goes on to the purely lexical full path below.
        DWORD n = GetLongPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n >= buffer.size()) {
            buffer.assign(n, u'\0');
            // As in FullPath, a result that does not fit returns the size needed, terminating zero
            // included.
            n = GetLongPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        }
        // Covers both a failure (0) and a path that outgrew the buffer between the calls; either
        // one falls through to FullPath.
        if (n > 0 && n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
    }
    std::u16string full;
    std::size_t part = 0;
    if (FullPath(path, full, part)) return full;
    trace.WriteAt(2, "Failed to get full path");
    return {};
}

std::u16string KrBase::FilenameFromFilepath(const std::u16string& path)
{
    KrScopeLogger trace(kChannel, "KrBase::FilenameFromFilepath", 5);
    std::u16string full;
    std::size_t part = 0;
    // A path that ends in the separator has no last component, so it gives an empty name and the
    // same log entry as a path that cannot be resolved.
    if (FullPath(path, full, part) && part != std::u16string::npos) return full.substr(part);
    trace.WriteAt(2, "Failed to get full path");
    return {};
}

void KrBase::FolderAndFilenameFromFilepath(const std::u16string& path, std::u16string& folder, std::u16string& fileName)
{
    // Cleared before `path` is read, so a path that cannot be resolved leaves both empty. For the
    // same reason `path` must not be the same string as either output.
    folder.clear();
    fileName.clear();
    std::u16string full;
    std::size_t part = 0;
    if (!FullPath(path, full, part)) return;
    if (part != std::u16string::npos) fileName = full.substr(part);
    // The folder keeps its final separator: "/a/b.txt" gives "/a/" and "b.txt", and joining the
    // two restores the full path.
    folder = full.substr(0, full.size() - fileName.size());
}

std::u16string KrBase::ExtensionFromFilepath(const std::u16string& path)
{
    // The last dot counts and is not part of the result: "x.tar.gz" gives "gz". Without a dot the
    // result is empty.
    std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos) return {};
    return TrimString(path.substr(dot + 1), u" \t\n\r");
}

std::string KrBase::ExtensionFromFilepathA(const std::string& path)
{
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return {};
    return TrimStringA(path.substr(dot + 1), " \t\n\r");
}

std::u16string KrBase::LoweredExtensionFromFilepath(const std::u16string& path)
{
    // Gives the form that the list in IsUnsafeExtension is written in.
    return LoweredString(ExtensionFromFilepath(path));
}

bool KrBase::IsUnsafeExtension(const std::u16string& extension)
{
    // Entries have to be in lower case and without a dot, because the whole lowered extension is
    // compared with them; one written as "EXE" or ".exe" would not match what
    // ExtensionFromFilepath yields.
    static const std::u16string unsafe[] = {
        u"ade", u"adp", u"bas", u"bat", u"chm", u"cmd", u"com", u"cpl", u"crt", u"exe", u"hlp", u"hta", u"inf",
        u"ins", u"isp", u"js",  u"jse", u"lnk", u"mda", u"mdb", u"mde", u"mdz", u"msc", u"msi", u"msp", u"mst",
        u"pcd", u"pif", u"reg", u"scr", u"sct", u"shs", u"url", u"vb",  u"vbe", u"vbs", u"wsc", u"wsf", u"wsh"};
    // Lowered here as well: a caller that forgets to lower "EXE" must not be told it is harmless.
    const std::u16string lowered = LoweredString(extension);
    return std::find(std::begin(unsafe), std::end(unsafe), lowered) != std::end(unsafe);
}

std::u16string KrBase::GetLocalAppDataFolder()
{
    return KnownFolder(FOLDERID_LocalAppData);
}

std::u16string KrBase::GetAppDataFolder()
{
    return KnownFolder(FOLDERID_RoamingAppData);
}

std::string KrBase::GetAppDataFolderA()
{
    return AStringFromW(GetAppDataFolder());
}
