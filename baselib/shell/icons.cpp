// Icons of file types, the shell's icon overlays and caches, and telling the shell to draw anew.
#include <cstring>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/com_ptr.h"

using platform::com::ComPtr;

namespace {

constexpr int kRegistryTextLength = 512;
// MAX_PATH includes the ending NUL, which is why the length checks below refuse a value equal to
// it.
constexpr DWORD kNameBuffer = MAX_PATH;
constexpr int kMaxTempNumber = 100;
constexpr UINT kBroadcastTimeoutMs = 5000;
constexpr char16_t kWindowMetricsKey[] = u"Control Panel\\Desktop\\WindowMetrics";
constexpr char16_t kShellIconSize[] = u"Shell Icon Size";
constexpr char16_t kFileExtsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.";
constexpr const char16_t* kThumbnailCaches[] = {u"thumbcache_32.db",   u"thumbcache_96.db",  u"thumbcache_256.db",
                                                u"thumbcache_1024.db", u"thumbcache_idx.db", u"thumbcache_sr.db"};

// Copies a name into a buffer of the size the shell takes; false when it does not fit whole.
bool ToShellBuffer(const std::u16string& text, char16_t (&buffer)[kNameBuffer])
{
    // Leaves room for the ending NUL: a text of 259 characters fits into the 260 of MAX_PATH, one
    // of 260 does not.
    if (text.size() >= kNameBuffer) return false;
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return true;
}

// Item lists from the shell, freed through its allocator.
class ItemList {
public:
    // The allocator is borrowed without taking a reference, so whatever holds it must outlive this
    // list.
    explicit ItemList(IMalloc* allocator) : allocator_(allocator) {}
    ~ItemList()
    {
        if (list_) allocator_->Free(list_);
    }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    // For calls that hand out a list through a pointer. Use it once per object: a second list
    // would overwrite the first without freeing it.
    PIDLIST_RELATIVE* put() { return &list_; }
    PIDLIST_RELATIVE get() const { return list_; }

private:
    IMalloc* allocator_;
    PIDLIST_RELATIVE list_ = nullptr;
};

// A new empty file "temp<n>.lnk" in the folder, removed again when this goes.
class ProbeFile {
public:
    // The folder must end with a separator, since the name is simply appended to it. When none of
    // the names temp0.lnk to temp100.lnk can be created, Name() stays empty, and the caller has to
    // check for that.
    explicit ProbeFile(const std::u16string& folder)
    {
        for (int n = 0; n <= kMaxTempNumber; ++n) {
            std::u16string name = u"temp" + KrBase::WStringFromUTF8(std::to_string(n)) + u".lnk";
            std::u16string path = folder + name;
            // CREATE_NEW fails for a name that exists, so somebody else's file is neither emptied
            // here nor deleted by the destructor. With temp0.lnk taken, the loop goes on to
            // temp1.lnk.
            HANDLE file =
                CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE && file != nullptr) {
                // Closed at once, because the handle was opened without sharing and would keep
                // others from opening the file.
                CloseHandle(file);
                name_ = name;
                path_ = path;
                return;
            }
        }
    }
    ~ProbeFile()
    {
        // The path is set only after this object created the file itself; with an empty path there
        // is nothing to remove.
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }
    ProbeFile(const ProbeFile&) = delete;
    ProbeFile& operator=(const ProbeFile&) = delete;
    const std::u16string& Name() const { return name_; }

private:
    std::u16string name_, path_;
};

// Makes the shell work out the overlay of a new file in the temporary folder, which loads the
// overlay handlers into this process.
void ProbeOverlay()
{
    ComPtr<IShellFolder> desktop;
    // Declared before the item lists, so it is released after them: their destructors still call
    // Free on it.
    ComPtr<IMalloc> allocator;
    if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop || FAILED(SHGetMalloc(&allocator)) || !allocator) return;
    char16_t temp[kNameBuffer] = {};
    DWORD length = GetTempPathW(kNameBuffer, temp);
    // A result of kNameBuffer or more is the size that would be needed, and the buffer then holds
    // no usable path.
    if (length == 0 || length >= kNameBuffer) return;
    std::u16string folder(temp, length);
    if (folder.back() != u'/') folder += u'/';
    ProbeFile probe(folder);
    if (probe.Name().empty()) return;

    // A writable copy, as ParseDisplayName takes a non-const text. It serves first for the folder
    // and then for the file name.
    char16_t name[kNameBuffer];
    ItemList folderItem(allocator.Get()), fileItem(allocator.Get());
    ComPtr<IShellFolder> shellFolder;
    ComPtr<IShellIconOverlay> overlay;
    int index = 0;
    // Each step needs the one before it. The desktop parses the folder and binds to it; that
    // folder object then gives the overlay interface and parses the bare file name, so fileItem is
    // relative to the folder, as GetOverlayIndex expects. The first failure ends the probe, and
    // the destructors clean up what exists by then.
    if (!ToShellBuffer(folder, name) ||
        FAILED(desktop->ParseDisplayName(nullptr, nullptr, name, nullptr, folderItem.put(), nullptr)) ||
        FAILED(desktop->BindToObject(folderItem.get(), nullptr, IID_IShellFolder,
                                     reinterpret_cast<void**>(&shellFolder))) ||
        FAILED(shellFolder->QueryInterface(IID_IShellIconOverlay, reinterpret_cast<void**>(&overlay))) ||
        !ToShellBuffer(probe.Name(), name) ||
        FAILED(shellFolder->ParseDisplayName(nullptr, nullptr, name, nullptr, fileItem.put(), nullptr))) {
        return;
    }
    // The index is dropped: the question itself is what makes the shell consult its overlay
    // handlers.
    overlay->GetOverlayIndex(fileItem.get(), &index);
}

// A decimal number, optionally signed, and nothing else.
bool IsNumber(const std::u16string& text)
{
    std::size_t start = (!text.empty() && (text[0] == u'-' || text[0] == u'+')) ? 1 : 0;
    // Refuses an empty text and a lone sign. The limit of nine digits keeps the number, and the
    // number minus one, inside a 32-bit long: -999999999 becomes -1000000000.
    if (start == text.size() || text.size() - start > 9) return false;
    for (std::size_t i = start; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9') return false;
    return true;
}

void BroadcastMetricsChange()
{
    // Sent rather than posted, so windows that answer have handled the message before the caller
    // changes the registry again. Hung windows are given up on, and the timeout counts for each
    // window separately.
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETNONCLIENTMETRICS, 0, SMTO_ABORTIFHUNG,
                        kBroadcastTimeoutMs, nullptr);
}

std::u16string ReadClassesValue(const std::u16string& key)
{
    std::u16string value;
    KrBase::ReadRegistryString(value, HKEY_CLASSES_ROOT, key, u"", kRegistryTextLength);
    return value;
}

}  // namespace

// Returns the small system image list, which belongs to the shell and must not be destroyed by the
// caller. The probe has no influence on the result, whether it succeeds or stops early.
HIMAGELIST KrBase::PrimeShellIconOverlays()
{
    SHFILEINFOW info{};
    auto images =
        reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(u"/", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
    OSVERSIONINFOW version{};
    // GetVersionExW fails unless the size is set beforehand. If the query fails all the same, the
    // probe still runs.
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExW(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return images;
    ProbeOverlay();
    return images;
}

// A size that is missing or not a number is not written at all: writing "-1" and then an empty
// text would leave behind a setting the user never had.
bool KrBase::RefreshShellIconCache()
{
    try {
        std::u16string size = GetUserRegistryString(kWindowMetricsKey, kShellIconSize, kRegistryTextLength);
        bool known = IsNumber(size);
        if (known) {
            // One less makes the setting really differ for the first broadcast: 32 is announced as
            // 31, and the second broadcast finds 32 again.
            long smaller = std::stol(UTF8StringFromW(size)) - 1;
            SetUserRegistryString(kWindowMetricsKey, kShellIconSize, WStringFromUTF8(std::to_string(smaller)));
        }
        BroadcastMetricsChange();
        // Restores the text as it was read and not the parsed number, so "+032" comes back
        // unchanged.
        if (known) SetUserRegistryString(kWindowMetricsKey, kShellIconSize, size);
        BroadcastMetricsChange();
        return true;
    } catch (...) {
        return false;
    }
}

// Finds the class of an extension given without its dot, then the icon of that class, then the
// icon of the version its CurVer names. When no icon turns up, the result is not empty but the
// collected steps between <LOG> and <ENDLOG>, so callers can't take an empty text as the sign of
// failure.
std::u16string KrBase::GetDefaultIconForExtension(const std::u16string& extension)
{
    KrScopeLogger trace("KrBaseLib", "KrBase::GetDefaultIconForExtension", 5);
    std::u16string log = u"<LOG>\n";
    auto step = [&](const char* text) {
        trace.Write(text);
        log += WStringFromUTF8(text) + u"\n";
    };
    step("Getting progid");
    std::u16string progId;
    // The key constant already ends in a dot, so "pdf" reads the FileExts\.pdf key. A Progid found
    // there wins over the class in HKEY_CLASSES_ROOT.
    ReadRegistryString(progId, HKEY_CURRENT_USER, kFileExtsKey + extension, u"Progid", kRegistryTextLength);
    step("progid not found in HKCU; checking HKCR");
    if (progId.empty()) progId = ReadClassesValue(u"." + extension);
    std::u16string icon;
    if (!progId.empty()) {
        trace.Write("progid = " + AStringFromW(progId));
        log += u"progid = " + progId + u"\n";
        step("Getting defaultIconForProgID");
        icon = DefaultIconForProgId(progId);
        if (icon.empty()) {
            step("getting curProgId");
            // Followed one level only: Word.Document without an icon leads to Word.Document.8,
            // whose own CurVer would not be read.
            std::u16string current = ReadClassesValue(progId + u"\\CurVer");
            if (!current.empty()) {
                trace.Write("curProgId = " + AStringFromW(current));
                log += u"curProgId = " + current + u"\n";
                icon = DefaultIconForProgId(current);
            }
        }
        trace.Write("defaultIcon = " + AStringFromW(icon));
    }
    if (!icon.empty()) return icon;
    return log + u"<ENDLOG>\n";
}

// Gives the icon location of a class, or an empty text when its DefaultIcon can't be read. A "%1"
// stands for the file itself, which is no use without a file, so the machine-wide entry is tried
// next and then a fixed icon. For exefile with "%1" in both places the answer is shell32.dll,2.
std::u16string KrBase::DefaultIconForProgId(const std::u16string& progId)
{
    std::u16string icon;
    if (!ReadRegistryString(icon, HKEY_CLASSES_ROOT, progId + u"\\DefaultIcon", u"", kRegistryTextLength)) return {};
    ReplaceAll(icon, u"\"", u"");
    if (icon.find(u"%1") == std::u16string::npos) return icon;
    ReadRegistryString(icon, HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + progId + u"\\DefaultIcon", u"",
                       kRegistryTextLength);
    if (icon.find(u"%1") == std::u16string::npos) return icon;
    if (progId == u"htmlfile") return u"C:\\Program Files\\Internet Explorer\\iexplore.exe,1";
    if (progId == u"exefile") return u"%WINDIR%\\System32\\shell32.dll,2";
    return u"%WINDIR%\\System32\\shell32.dll,54";
}

std::u16string KrBase::ExpandEnvironmentStrings(const std::u16string& text)
{
    // The first call only measures, and its count includes the ending NUL. An expansion of 15
    // characters gives 16 here, and the resize below cuts the NUL off again.
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return text;
    std::u16string expanded(needed, u'\0');
    DWORD written = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
    // More than needed means that the variables grew between the two calls; the text then goes
    // back unexpanded.
    if (written == 0 || written > needed) return text;
    expanded.resize(written - 1);
    return expanded;
}

void KrBase::IconLocationFromString(const std::u16string& text, std::u16string& path, int& index)
{
    index = 0;
    std::list<std::u16string> pieces = SplitString(text, u",", u"\t\n\r ");
    auto it = pieces.begin();
    path = it != pieces.end() ? *it : std::u16string();
    if (it == pieces.end() || ++it == pieces.end()) return;
    std::string number = UTF8StringFromW(*it);
    std::size_t i = 0;
    bool negative = false;
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) negative = number[i++] == '-';
    long long value = 0;
    // Testing the value before each digit keeps the sum far inside a long long. 99999999999 stops
    // after ten digits at 9999999999 and is then cut to 2147483647.
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9' && value <= 0x7FFFFFFF; ++i) {
        value = value * 10 + (number[i] - '0');
    }
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    index = static_cast<int>(negative ? -value : value);
}

// The caller owns the icon and frees it with DestroyIcon. Null means that no icon was found.
HICON KrBase::IconForExtension(HINSTANCE instance, const std::u16string& extension)
{
    std::u16string location = GetDefaultIconForExtension(extension);
    if (location.empty()) return nullptr;
    std::u16string path;
    int index = 0;
    IconLocationFromString(ExpandEnvironmentStrings(location), path, index);
    if (path.empty()) return nullptr;
    // A negative index names a resource id, and the cast keeps its bits: -154 is passed as
    // 0xFFFFFF66, which ExtractIconW reads as the icon with id 154.
    return ExtractIconW(instance, path.c_str(), static_cast<UINT>(index));
}

// Returns 0 or a mix of two bits: 0x1 when at least one cache file could not be deleted, 0x10 when
// overlay handlers failed to load. Deleting needs both the flag and a major version above 5; the
// overlay steps and the notification follow in either case.
int KrBase::PurgeThumbnailCache(bool purge)
{
    int result = 0;
    if (purge && GetWindowsMajorVersion() > 5) {
        std::u16string folder = GetLocalAppDataFolder() + u"/Microsoft/Windows/Explorer";
        for (const char16_t* name : kThumbnailCaches) {
            // A file that isn't there also sets the bit. The loop goes on, so one locked file does
            // not spare the others.
            if (!DeleteFileW((folder + u"/" + name).c_str())) result |= 0x1;
        }
    }
    PrimeShellIconOverlays();
    if (FAILED(SHLoadNonloadedIconOverlayIdentifiers())) result |= 0x10;
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return result;
}

int RefreshShellIcons(bool purge)
{
    return KrBase::PurgeThumbnailCache(purge);
}
