// The .pdf handler registration: the ProgID "wpxpdf", the user's Explorer choice, the displaced
// reader's open command and the registration time.
#include <algorithm>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "kragent/PdfAssociation.h"
#include "krfiler2/KrFiler2.h"
#include "platform/kernel_time.h"
#include "platform/shell.h"

namespace krfiler2 {

namespace {

constexpr int kValueLength = 512;
constexpr char16_t kClassesKey[] = u"Software\\Classes";
constexpr char16_t kWpxPdfKey[] = u"Software\\Classes\\wpxpdf";
constexpr char16_t kIconHandlerClass[] = u"{D9DDECC5-D9B8-4722-BD87-5884BE9BAA31}";

void Log(KrClassLog::Level level, const std::string& text)
{
    static const KrClassLog log("KrFiler2.RegisterWPXPdf");
    log(level, text);
}

std::u16string MachineString(const std::u16string& key, const std::u16string& name = u"")
{
    return KrBase::GetMachineRegistryString(key, name, kValueLength);
}

// The ProgID the installed PDF reader registered for .pdf, following its CurVer; empty when none.
std::u16string PdfReaderProgId()
{
    const std::u16string pdf = MachineString(u"Software\\Classes\\.pdf");
    if (pdf.empty()) return {};
    const std::u16string current = MachineString(u"Software\\Classes\\" + pdf + u"\\CurVer");
    return current.empty() ? pdf : current;
}

std::u16string OpenCommandOfClass(const std::u16string& classKey)
{
    return MachineString(classKey + u"\\shell\\open\\command");
}

// The open command of the reader that the registration displaces: the user's chosen ProgID, else
// the user's chosen application, else the machine's .pdf command; never this program.
std::u16string DisplacedOpenCommand()
{
    std::u16string command;
    const std::u16string progId = KrBase::GetUserRegistryString(kragent::kPdfFileExtsKey, u"Progid", kValueLength);
    if (!progId.empty()) command = OpenCommandOfClass(std::u16string(kClassesKey) + u"\\" + progId);
    if (command.empty()) {
        const std::u16string application =
            KrBase::GetUserRegistryString(kragent::kPdfFileExtsKey, u"Application", kValueLength);
        if (!application.empty()) command = OpenCommandOfClass(u"Software\\Classes\\Applications\\" + application);
    }
    if (command.empty() || NamesThisProgram(command)) command = KrBase::GetPDFOpenCommand();
    return command;
}

// Seconds since 1970 of the platform's clock, cut to 32 bits as the value stores them.
DWORD RegistrationTime()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    constexpr ULONGLONG kUnixEpoch = 116444736000000000ULL;
    const ULONGLONG ticks = platform::FileTimeToUInt64(now);
    return static_cast<DWORD>(ticks < kUnixEpoch ? 0 : (ticks - kUnixEpoch) / 10000000ULL);
}

// What a registration could not write, each named by its key (and value), for the log.
class Failures {
public:
    // Notes the key (and value) of a step when it was not `done`.
    void operator()(bool done, const char* root, const std::u16string& key, const std::u16string& name = {})
    {
        if (done) return;
        std::string item = std::string(root) + "\\" + KrBase::UTF8StringFromW(key);
        if (!name.empty()) item += " (" + KrBase::UTF8StringFromW(name) + ")";
        if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(std::move(item));
    }
    bool Any() const { return !items_.empty(); }
    std::string Text() const
    {
        std::string text;
        for (const std::string& item : items_) text += (text.empty() ? "" : ", ") + item;
        return text;
    }

private:
    std::vector<std::string> items_;
};

constexpr char kMachine[] = "HKLM";
constexpr char kUser[] = "HKCU";

// wpxpdf anew: a copy of the reader's ProgID (when there is one) under its own name.
void CopyReaderProgId(const std::u16string& readerProgId, Failures& failed)
{
    failed(KrBase::DeleteMachineRegistryKeyTree(kClassesKey, u"wpxpdf"), kMachine, kWpxPdfKey);
    if (!readerProgId.empty()) {
        Log(KrClassLog::kDebug, "copying pdf tree to wpxpdf tree");
        failed(KrBase::CopyMachineRegistryTree(kWpxPdfKey, std::u16string(kClassesKey) + u"\\" + readerProgId),
               kMachine, kWpxPdfKey);
    }
}

// The per-user .pdf choice in Explorer.
void SetPdfAssociation(const std::u16string& progId, Failures& failed)
{
    failed(kragent::SetPdfAssociation(progId), kUser, kragent::kPdfFileExtsKey, u"Progid, UserChoice");
}

}  // namespace

bool NamesThisProgram(const std::u16string& command)
{
    // The program's file is "KrFiler2" here.
    return command.find(u"KrFiler2") != std::u16string::npos;
}

bool RegisterWPXPdf(bool force)
{
    Log(KrClassLog::kDebug, "Called");
    Log(KrClassLog::kDebug, "Entering...");
    if (KrBase::IsWPXPDFReaderDisabled()) {
        Log(KrClassLog::kInfo, "Leafvane PDF association is disabled. So nothing to do. Return");
        return true;
    }
    const DWORD registerTime = KrBase::GetUserRegistryDword(kLeafvaneKey, u"RegisterTime", 0);
    const DWORD installTime = KrBase::GetMachineRegistryDword(kLeafvaneKey, u"InstallTime", 0);
    if (!force && !kragent::PdfAssociationNeedsRepair() && registerTime > installTime) {
        Log(KrClassLog::kInfo, "Already registered.");
        Log(KrClassLog::kInfo, "We are already registered as PDF handler.");
        Log(KrClassLog::kDebug, "Caught Done. May be no registration or an error");
        Log(KrClassLog::kDebug, "Exiting.");
        return true;
    }
    Log(KrClassLog::kInfo, "Either we are not registered or we are force to do re-register");

    // Every step runs whatever the one before did (a user who may not write the machine's keys
    // still gets the per-user part); what failed is told at the end.
    Failures failed;
    const std::u16string ownCommand = OpenCommandOfClass(u"Software\\Classes\\wpxfile");
    failed(KrBase::DeleteUserRegistryKeyTree(kClassesKey, u"wpxpdf"), kUser, kWpxPdfKey);
    CopyReaderProgId(PdfReaderProgId(), failed);
    const std::u16string shell = std::u16string(kWpxPdfKey) + u"\\shell";
    failed(KrBase::SetMachineRegistryString(kWpxPdfKey, u"", u"Adobe Acrobat Document"), kMachine, kWpxPdfKey);
    failed(KrBase::DeleteMachineRegistryKeyTree(shell, u"open"), kMachine, shell + u"\\open");
    failed(KrBase::SetMachineRegistryString(shell + u"\\open\\command", u"", ownCommand), kMachine,
           shell + u"\\open\\command");
    failed(KrBase::SetMachineRegistryString(shell, u"", u"open"), kMachine, shell);
    const std::u16string iconHandler = std::u16string(kWpxPdfKey) + u"\\Shellex\\IconHandler";
    failed(KrBase::SetMachineRegistryString(iconHandler, u"", kIconHandlerClass), kMachine, iconHandler);
    failed(KrBase::DeleteMachineRegistryKeyTree(kWpxPdfKey, u"CurVer"), kMachine,
           std::u16string(kWpxPdfKey) + u"\\CurVer");

    Log(KrClassLog::kDebug, "Searching for the PDF Open Command, for normal pdf redirect");
    const std::u16string displaced = DisplacedOpenCommand();
    if (displaced.empty()) {
        Log(KrClassLog::kError, "Open command for pdf is missing.");
    } else if (!NamesThisProgram(displaced)) {
        Log(KrClassLog::kInfo,
            "Found the Default PDF open Command for normal pdf redirect: " + KrBase::UTF8StringFromW(displaced));
        failed(KrBase::SetUserRegistryString(kLeafvaneKey, u"PDFOpenCommand", displaced), kUser, kLeafvaneKey,
               u"PDFOpenCommand");
    }

    SetPdfAssociation(kragent::kPdfProgId, failed);
    const std::u16string openWith = std::u16string(kragent::kPdfFileExtsKey) + u"\\OpenWithProgids";
    failed(KrBase::SetUserRegistryDword(openWith, kragent::kPdfProgId, 0), kUser, openWith, kragent::kPdfProgId);
    Log(KrClassLog::kDebug, "Setting up KrFiler2 command entry for wpxfile.");
    const std::u16string application = u"Software\\Classes\\Applications\\KrFiler2.exe\\shell\\open\\command";
    failed(KrBase::SetUserRegistryString(application, u"", ownCommand), kUser, application);

    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    // The registration time records a registration made whole: one that failed in part is not
    // taken as in place, and the next run tries again.
    if (!failed.Any()) {
        Log(KrClassLog::kInfo, "Registration completed.");
        failed(KrBase::SetUserRegistryDword(kLeafvaneKey, u"RegisterTime", RegistrationTime()), kUser, kLeafvaneKey,
               u"RegisterTime");
    }
    if (failed.Any())
        Log(KrClassLog::kError, "Registration failed: could not write " + failed.Text() + ".");
    else
        Log(KrClassLog::kInfo, "wpx Registration complete.");
    Log(KrClassLog::kDebug, "Refreshing Shell Icons.");
    const int status = RefreshShellIcons(force);
    Log(KrClassLog::kDebug, "RefreshShellIcons() status: " + std::to_string(status));
    Log(KrClassLog::kDebug, failed.Any() ? "Failed .. Done." : "Success .. Done.");
    return !failed.Any();
}

bool UnregisterWPXPdf()
{
    Failures failed;
    const std::u16string reader = PdfReaderProgId();
    CopyReaderProgId(reader, failed);
    if (!reader.empty()) SetPdfAssociation(reader, failed);
    failed(KrBase::DeleteUserRegistryValue(kLeafvaneKey, u"PDFOpenCommand"), kUser, kLeafvaneKey, u"PDFOpenCommand");
    failed(KrBase::DeleteUserRegistryValue(kLeafvaneKey, u"RegisterTime"), kUser, kLeafvaneKey, u"RegisterTime");
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    RefreshShellIcons(true);
    if (failed.Any()) Log(KrClassLog::kError, "Unregistration failed: could not write " + failed.Text() + ".");
    return !failed.Any();
}

}  // namespace krfiler2
