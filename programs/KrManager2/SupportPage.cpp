// The Support page: the support information and its file, the diagnostics archive of the log
// folder, the logging level, the protected-PDF switch and the client reset.
#include <time.h>
#include <zip.h>

#include <cctype>
#include <filesystem>

#include "ManagerWindows.h"
#include "baselib/KrBase.h"
#include "baselib/KrPlace.h"
#include "platform/com.h"
#include "platform/kernel_time.h"
#include "platform/logging.h"

namespace krmanager {

namespace {

// Collects version, policy, proxy and logging details into one text, and packs the log folder into
// a zip. BuildSupportText is the centre: it gathers the values, fills the page's controls when
// given a window, and rewrites the support file in the log folder. OnGenerate runs it before
// WriteDiagnosticsArchive so that the archive picks up the fresh file, then has the finished zip
// put at the chosen name. The remaining handlers save the logging level and the PDF switch to the
// user's registry at once, undoing the control when a save fails, or run the reset steps in order.
constexpr char16_t kLoggingKey[] = u"Software\\Orvanta\\KrLogging";
constexpr char16_t kLeafvaneKey[] = u"Software\\Orvanta\\Leafvane";
constexpr char16_t kInternetKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr char16_t kSupportFile[] = u"OrvantaPostvaneSupportInfo.txt";
// Bytes read from a log and handed to the compressor at a time.
constexpr std::size_t kBlock = 16384;

// The folder the suite's logging component writes every program's log into: the support file goes
// beside the logs, so that the diagnostics archive holds both.
std::u16string LogFolder()
{
    std::filesystem::path folder;
    // An empty result means there is no log folder; BuildSupportText then writes no file but still
    // returns its text.
    if (platform::logging::GetLogFolder(&folder) != ERROR_SUCCESS) return {};
    return folder.u16string();
}

std::u16string PolicyLocation()
{
    // The user's own setting wins over the machine's; the result is empty when neither is set.
    std::u16string url = KrBase::GetUserRegistryString(kClientPolicyKey, u"url", 512);
    if (url.empty()) url = KrBase::GetMachineRegistryString(kClientPolicyKey, u"url", 512);
    return url;
}

std::u16string Components()
{
    std::u16string text;
    const std::u16string folder = KrBase::GetMachineRegistryString(kOrvantaKey, u"OrvantaEncryptionInstallDir", 512);
    if (!folder.empty()) {
        // The file name is joined on without a separator, so the registry value has to end with
        // one.
        if (KrBase::FileIsReadable(folder + u"Orvanta Postvane/KrOutlook.dll")) text += u"KRDOL, ";
        if (KrBase::FileIsReadable(folder + u"Orvanta Postvane/KrOutlookExpress.dll")) text += u"KRDOE, ";
    }
    return text + u"KRDTM, KRDSF, and KrCOM2";
}

std::u16string OsVersion()
{
    OSVERSIONINFOW info{};
    // GetVersionExW requires the size to be set before the call. Version 6.1 build 7601 with
    // Service Pack 1 comes out as Microsoft Windows v6.1.7601 Service Pack 1.
    info.dwOSVersionInfoSize = sizeof(info);
    GetVersionExW(&info);
    const std::string numbers = "Microsoft Windows v" + std::to_string(info.dwMajorVersion) + "." +
                                std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber) + " ";
    return KrBase::WStringFromUTF8(numbers) + std::u16string(info.szCSDVersion);
}

bool QueryValue(HKEY key, const char16_t* name, DWORD* type, std::vector<BYTE>* data)
{
    // The first call asks only for the size, the second fetches the bytes, and the buffer is then
    // cut to what was really returned. A value that grows between the two calls makes the second
    // one fail, which gives false.
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
    data->resize(size);
    return RegQueryValueExW(key, name, nullptr, type, data->data(), &size) == ERROR_SUCCESS &&
           (data->resize(size), true);
}

bool ProxyEnabled()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    bool enabled = false;
    DWORD type = 0;
    std::vector<BYTE> data;
    // Three places are tried in turn and the first match decides: the script address, the
    // ProxyEnable number, then the binary connection settings. Each QueryValue overwrites type and
    // data, so the tests on them must stay behind the call they belong to.
    if (QueryValue(key, u"AutoConfigURL", &type, &data) && data.size() >= 2) {
        // ProxyEnable is compared byte by byte and must be exactly 1, stored as 01 00 00 00.
        enabled = true;
    } else if (QueryValue(key, u"ProxyEnable", &type, &data) && type == REG_DWORD && data.size() == 4 && data[0] == 1 &&
               data[1] == 0 && data[2] == 0 && data[3] == 0) {
        enabled = true;
    } else {
        HKEY connections = nullptr;
        if (RegOpenKeyExW(key, u"Connections", 0, KEY_READ, &connections) == ERROR_SUCCESS) {
            enabled = QueryValue(connections, u"DefaultConnectionSettings", &type, &data) && type == REG_BINARY &&
                      data.size() >= 9 && (data[8] & 0x08) != 0;
            RegCloseKey(connections);
        }
    }
    RegCloseKey(key);
    return enabled;
}

DWORD LoggingLevel()
{
    // A user with no stored level gets 1, which LevelName shows as Normal.
    return KrBase::GetUserRegistryDword(kLoggingKey, u"CustomLevel", 1);
}

std::u16string LevelName(DWORD level)
{
    // Stored values above 2 also read as Normal, matching the combo box, which falls back to index
    // 1 for them.
    return level == 0 ? u"Disable" : level == 2 ? u"Verbose" : u"Normal";
}

// The support information; with a page its controls show the values too. The support file in
// the log folder is written afresh either way.
std::string BuildSupportText(HWND page)
{
    auto line = [](const char* label, const std::u16string& value) {
        return std::string(label) + KrBase::AStringFromW(value) + "\n";
    };
    std::string text = "Orvanta Postvane Support Information:\n\n\n";
    text += line("Version Installed: ", u"4.6.3.1");
    const std::u16string components = Components();
    text += line("Components Installed: ", components);
    const std::u16string os = OsVersion();
    text += line("OS Version: ", os);
    const std::u16string location = PolicyLocation();
    text += line("Client Policy Location: ", location);
    const std::string updated =
        CTimeText(static_cast<std::int64_t>(KrBase::GetUserRegistryDword(kClientPolicyKey, u"lastUpdated", 0)));
    // No line break is added, because the text from CTimeText already ends with one.
    text += "Client Policy Last Updated: " + updated;
    const bool proxy = ProxyEnabled();
    text += line("Proxy Enabled: ", proxy ? u"Yes" : u"No");
    const DWORD level = LoggingLevel();
    text += line("Logging Level: ", LevelName(level));
    if (page) {
        SetDlgItemTextW(page, 1032, u"4.6.3.1");
        // An empty value leaves the control's present text alone.
        if (!components.empty()) SetDlgItemTextW(page, 1034, components.c_str());
        SetDlgItemTextW(page, 1033, os.c_str());
        if (!location.empty()) SetDlgItemTextW(page, 1035, location.c_str());
        SetDlgItemTextW(page, 1036, KrBase::WStringFromA(updated).c_str());
        SetDlgItemTextW(page, 1038, proxy ? u"Yes" : u"No");
        // The combo index is the level itself, so the order of its items must stay Disable,
        // Normal, Verbose.
        SendDlgItemMessageW(page, 1040, CB_SETCURSEL, level <= 2 ? level : 1, 0);
        CheckDlgButton(page, 1075, KrBase::IsWPXPDFReaderDisabled() ? BST_CHECKED : BST_UNCHECKED);
    }
    const std::u16string folder = LogFolder();
    if (!folder.empty()) {
        const std::u16string file = folder + u"/" + kSupportFile;
        DeleteFileW(file.c_str());
        KrBase::WriteStringToFile(file, text);
    }
    return text;
}

std::u16string FileName(const std::u16string& path)
{
    // Only a forward slash separates: a/b/c.log gives c.log, and a path without one is returned
    // whole.
    const auto slash = path.rfind(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

zip_fileinfo EntryInfo(HANDLE file)
{
    // A zeroed record is returned when the time cannot be read or converted, so the entry is still
    // added, just without a proper date.
    zip_fileinfo info{};
    FILETIME written{};
    if (!GetFileTime(file, nullptr, nullptr, &written)) return info;
    // File times count 100-nanosecond ticks, so ten million make a second: 25,000,000 ticks past
    // the Unix epoch give 2 seconds.
    const time_t seconds =
        static_cast<time_t>((platform::FileTimeToUInt64(written) - platform::kFileTimeUnixEpoch) / 10000000ull);
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return info;
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    // struct tm counts years from 1900 while the zip library is given the full year, so 124
    // becomes 2024. Months start at 0 on both sides and pass unchanged.
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return info;
}

HANDLE OpenForReading(const std::u16string& path)
{
    // Sharing read, write and delete lets the open succeed beside a program that is still writing
    // its log, provided that program shares reading.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One file of the log folder into the open archive.
void AddFile(zipFile zip, const std::u16string& archiveName, const std::u16string& path)
{
    const std::u16string name = FileName(path);
    // The archive never holds itself, whatever the case of its name.
    if (KrBase::LoweredString(name) == KrBase::LoweredString(archiveName)) return;
    std::u16string copy;
    HANDLE source = OpenForReading(path);
    if (source == INVALID_HANDLE_VALUE) {
        // A log file its writer holds: read a copy in a temporary of the suite's own, never over a
        // file the user keeps in the temporary folder under the log's name.
        copy = KrBase::GetTempFilepath();
        if (!copy.empty() && CopyFileExW(path.c_str(), copy.c_str(), nullptr, nullptr, nullptr, 0))
            source = OpenForReading(copy);
        // A last try at the original, in case its writer has let go since the first attempt or the
        // copy could not be made.
        if (source == INVALID_HANDLE_VALUE) source = OpenForReading(path);
    }
    // A file that still cannot be opened gets an entry with no data, so its name at least shows in
    // the archive.
    zip_fileinfo info = source != INVALID_HANDLE_VALUE ? EntryInfo(source) : zip_fileinfo{};
    // The final 1 turns on zip64 for the entry. It has to be chosen here, before the size is
    // known, or a log above 4 GB could not be stored.
    if (zipOpenNewFileInZip64(zip, KrBase::UTF8StringFromW(name).c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) != ZIP_OK) {
        if (source != INVALID_HANDLE_VALUE) CloseHandle(source);
        if (!copy.empty()) DeleteFileW(copy.c_str());
        return;
    }
    if (source != INVALID_HANDLE_VALUE) {
        std::vector<BYTE> block(kBlock);
        for (;;) {
            DWORD read = 0;
            // A read error ends the entry just as the end of the file does; what was read before
            // it stays in the archive.
            if (!ReadFile(source, block.data(), static_cast<DWORD>(block.size()), &read, nullptr) || read == 0) break;
            if (zipWriteInFileInZip(zip, block.data(), read) != ZIP_OK) break;
        }
        // The handle is closed before the temporary copy is deleted, since it may be open on that
        // very copy.
        CloseHandle(source);
    }
    if (!copy.empty()) DeleteFileW(copy.c_str());
    zipCloseFileInZip(zip);
}

// Waits on the platform's clock, so that a test can move it on.
void WaitOnClock(DWORD milliseconds)
{
    // The deadline is fixed once and the clock is checked again after sleeps of at most 20 ms, so
    // a clock moved forward ends the wait early.
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end) Sleep(static_cast<DWORD>(std::min<ULONGLONG>(end - GetTickCount64(), 20)));
}

void LaunchFiler(const std::u16string& verb)
{
    // Without a registered path nothing is started, and the caller is not told. The runas verb
    // asks Windows to start the program elevated.
    const std::u16string filer = KrBase::GetMachineRegistryString(kOrvantaKey, u"filer2Path", 512);
    if (!filer.empty()) KrBase::LaunchCommandUsingShell(filer, verb, u"runas", true, true);
}

}  // namespace

std::string CTimeText(std::int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    // ctime_r needs 26 bytes. Its text is local time and ends with a line break; in UTC, 0 gives
    // Thu Jan  1 00:00:00 1970. A failed conversion returns a bare line break, so the support text
    // keeps its line structure.
    char buffer[64] = {};
    if (!ctime_r(&t, buffer)) return "\n";
    return buffer;
}

std::string SupportText()
{
    return BuildSupportText(nullptr);
}

bool WriteDiagnosticsArchive(const std::u16string& archive, const std::u16string& logFolder,
                             const std::u16string& named)
{
    if (archive.empty()) return false;
    DeleteFileW(archive.c_str());
    zipFile zip = zipOpen64(KrBase::UTF8StringFromW(archive).c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    // named is the name the archive will finally bear. OnGenerate writes to a temporary file, so
    // an older archive of the final name in the log folder would be packed into the new one if
    // only the temporary name were compared.
    const std::u16string archiveName = FileName(named.empty() ? archive : named);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(logFolder), ec)) {
        std::error_code fileError;
        // Subfolders are skipped and not searched.
        if (!entry.is_regular_file(fileError)) continue;
        AddFile(zip, archiveName, entry.path().u16string());
    }
    // Closing writes the zip's central directory, without which the file cannot be opened as an
    // archive.
    zipClose(zip, nullptr);
    return true;
}

void CSupportPage::Fill()
{
    BuildSupportText(hwnd_);
}

void CSupportPage::OnGenerate()
{
    // The buffer carries the suggested name in and the chosen path out. Its zero fill terminates
    // the suggestion.
    std::vector<char> file(10000, '\0');
    const std::string initial = "OrvantaClientLogs.zip";
    std::copy(initial.begin(), initial.end(), file.begin());
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = hwnd_;
    // The filter list must end with two nulls: one is written here, the other is the literal's own
    // terminator.
    ofn.lpstrFilter = "Zip Files (*.zip)\0*.zip\0";
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_SHOWHELP;
    // Cancelling the dialog ends here, before any file is written.
    if (!GetSaveFileNameA(&ofn)) return;
    const std::u16string path = KrBase::WStringFromA(file.data());
    // Only the very file the person agreed to replace is replaced: the archive is written aside and
    // put at the name as the last step, and a file that appeared there meanwhile is asked about.
    platform::FileIdentity agreed{};
    const bool replaces = platform::ui::SaveDialogReplaces(&agreed) != FALSE;
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    // Must come before the archive is written, so that the zip holds current support information.
    BuildSupportText(nullptr);
    const std::u16string aside = KrBase::GetTempFilepath();
    KrBase::TempFileList list(false);
    list.Add(aside);
    bool written = WriteDiagnosticsArchive(aside, LogFolder(), path);
    // Starting from success keeps a failed archive apart from a cancelled placement: the first
    // reports text 165, the second returns without a message.
    DWORD placed = ERROR_SUCCESS;
    if (written) placed = KrPlace::AtChosenName(hwnd_, aside, path, replaces ? &agreed : nullptr, false, false);
    written = written && placed == ERROR_SUCCESS;
    SetCursor(previous);
    if (placed == ERROR_CANCELLED) return;
    MessageText(hwnd_, written ? 164 : 165, MB_OK);
}

void CSupportPage::OnLevelChanged()
{
    const LRESULT index = SendDlgItemMessageW(hwnd_, 1040, CB_GETCURSEL, 0, 0);
    // CB_ERR is negative, so having no selection is stored as level 1.
    const DWORD level = index >= 0 && index <= 2 ? static_cast<DWORD>(index) : 1;
    if (!KrBase::SetUserRegistryDword(kLoggingKey, u"CustomLevel", level)) {
        TellSettingNotSaved(hwnd_);
        // The combo goes back to the level still in the registry. CB_SETCURSEL sends no
        // CBN_SELCHANGE, so this handler is not called again.
        const DWORD stored = LoggingLevel();
        SendDlgItemMessageW(hwnd_, 1040, CB_SETCURSEL, stored <= 2 ? stored : 1, 0);
        return;
    }
    MessageText(hwnd_, 163, MB_OK);
}

void CSupportPage::OnPdfSwitch()
{
    const bool off = IsDlgButtonChecked(hwnd_, 1075) == BST_CHECKED;
    // The switch and the registration are one act: neither is done when the switch cannot be saved.
    bool saved = KrBase::SetUserRegistryDword(kLeafvaneKey, u"DisableWPXPDFReader", off ? 1 : 0);
    // With LVR as the last installed package the writer value is left untouched and only the
    // reader value is set.
    if (saved && KrBase::GetMachineRegistryString(kOrvantaKey, u"LastInstalledPackage", 512) != u"LVR") {
        saved = KrBase::SetUserRegistryDword(kLeafvaneKey, u"DisableWPXPDFWriter", off ? 1 : 0);
        // Undoes the first write by storing the opposite, which is what the box stood for before
        // the click. Ticking it writes reader 1; if the writer save then fails, reader returns to
        // 0.
        if (!saved) KrBase::SetUserRegistryDword(kLeafvaneKey, u"DisableWPXPDFReader", off ? 0 : 1);
    }
    if (!saved) {
        TellSettingNotSaved(hwnd_);
        CheckDlgButton(hwnd_, 1075, off ? BST_UNCHECKED : BST_CHECKED);
        return;
    }
    // Reached only once the settings are saved. A ticked box unregisters, a cleared one registers
    // again.
    LaunchFiler(off ? u"unregister" : u"forceregister");
}

void CSupportPage::OnReset()
{
    LaunchFiler(u"forceregister");
    // Allows the launched program five seconds before the policy is fetched; its outcome is not
    // checked.
    WaitOnClock(5000);
    auto plugin = Session();
    // The policy must be downloaded before it can be updated. A failure of either step returns
    // before the stored files are deleted, so they go only after both have succeeded.
    if (!plugin || FAILED(plugin->DownloadPolicy())) {
        MessageText(hwnd_, 170, MB_ICONERROR);
        return;
    }
    if (FAILED(plugin->UpdatePolicy())) {
        MessageText(hwnd_, 171, MB_ICONINFORMATION);
        return;
    }
    // Read after UpdatePolicy, so the page shows the time stored by then.
    const std::string updated =
        CTimeText(static_cast<std::int64_t>(KrBase::GetUserRegistryDword(kClientPolicyKey, u"lastUpdated", 0)));
    SetDlgItemTextW(hwnd_, 1036, KrBase::WStringFromA(updated).c_str());
    const std::u16string appData = KrBase::GetAppDataFolder();
    // With an empty folder the paths below would begin at the root, so the deletions are skipped.
    if (!appData.empty()) {
        KrBase::DeletePath(appData + u"/Orvanta/Store/currentdistrict", false);
        KrBase::DeletePath(appData + u"/Orvanta/Store/params", false);
    }
    MessageText(hwnd_, 162, MB_ICONINFORMATION);
}

INT_PTR CSupportPage::Handle(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG:
            Fill();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case 1025:
                    // Controls send other notifications under the same id, so the code is checked
                    // before acting.
                    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
                    OnGenerate();
                    return TRUE;
                case 1029:
                    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
                    OnReset();
                    return TRUE;
                case 1075:
                    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
                    OnPdfSwitch();
                    return TRUE;
                case 1040:
                    if (HIWORD(wParam) != CBN_SELCHANGE) return FALSE;
                    OnLevelChanged();
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

LRESULT CSupportPage::OnSheetNotify(UINT code)
{
    if (code == PSN_SETACTIVE) {
        // Only the policy location is read again on activation; the other values keep what Fill or
        // their own handlers last set.
        const std::u16string location = PolicyLocation();
        if (!location.empty()) SetDlgItemTextW(hwnd_, 1035, location.c_str());
    }
    return 0;
}

}  // namespace krmanager
