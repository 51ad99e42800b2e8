// The .pdf handler registration: the ProgID "wpxpdf", the user's Explorer choice, the displaced
// reader's open command and the registration time.
#include <string>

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

// wpxpdf anew: a copy of the reader's ProgID (when there is one) under its own name.
void CopyReaderProgId(const std::u16string& readerProgId)
{
    KrBase::DeleteMachineRegistryKeyTree(kClassesKey, u"wpxpdf");
    if (!readerProgId.empty()) {
        Log(KrClassLog::kDebug, "copying pdf tree to wpxpdf tree");
        KrBase::CopyMachineRegistryTree(kWpxPdfKey, std::u16string(kClassesKey) + u"\\" + readerProgId);
    }
}

}  // namespace

bool NamesThisProgram(const std::u16string& command)
{
    // The program's file is "KrFiler2" here.
    return command.find(u"KrFiler2") != std::u16string::npos;
}

void RegisterWPXPdf(bool force)
{
    Log(KrClassLog::kDebug, "Called");
    Log(KrClassLog::kDebug, "Entering...");
    if (KrBase::IsWPXPDFReaderDisabled()) {
        Log(KrClassLog::kInfo, "Leafvane PDF association is disabled. So nothing to do. Return");
        return;
    }
    const DWORD registerTime = KrBase::GetUserRegistryDword(kLeafvaneKey, u"RegisterTime", 0);
    const DWORD installTime = KrBase::GetMachineRegistryDword(kLeafvaneKey, u"InstallTime", 0);
    if (!force && !kragent::PdfAssociationNeedsRepair() && registerTime > installTime) {
        Log(KrClassLog::kInfo, "Already registered.");
        Log(KrClassLog::kInfo, "We are already registered as PDF handler.");
        Log(KrClassLog::kDebug, "Caught Done. May be no registration or an error");
        Log(KrClassLog::kDebug, "Exiting.");
        return;
    }
    Log(KrClassLog::kInfo, "Either we are not registered or we are force to do re-register");

    const std::u16string ownCommand = OpenCommandOfClass(u"Software\\Classes\\wpxfile");
    KrBase::DeleteUserRegistryKeyTree(kClassesKey, u"wpxpdf");
    CopyReaderProgId(PdfReaderProgId());
    KrBase::SetMachineRegistryString(kWpxPdfKey, u"", u"Adobe Acrobat Document");
    KrBase::DeleteMachineRegistryKeyTree(std::u16string(kWpxPdfKey) + u"\\shell", u"open");
    KrBase::SetMachineRegistryString(std::u16string(kWpxPdfKey) + u"\\shell\\open\\command", u"", ownCommand);
    KrBase::SetMachineRegistryString(std::u16string(kWpxPdfKey) + u"\\shell", u"", u"open");
    KrBase::SetMachineRegistryString(std::u16string(kWpxPdfKey) + u"\\Shellex\\IconHandler", u"", kIconHandlerClass);
    KrBase::DeleteMachineRegistryKeyTree(kWpxPdfKey, u"CurVer");

    Log(KrClassLog::kDebug, "Searching for the PDF Open Command, for normal pdf redirect");
    const std::u16string displaced = DisplacedOpenCommand();
    if (displaced.empty()) {
        Log(KrClassLog::kError, "Open command for pdf is missing.");
    } else if (!NamesThisProgram(displaced)) {
        Log(KrClassLog::kInfo,
            "Found the Default PDF open Command for normal pdf redirect: " + KrBase::UTF8StringFromW(displaced));
        KrBase::SetUserRegistryString(kLeafvaneKey, u"PDFOpenCommand", displaced);
    }

    kragent::SetPdfAssociation(kragent::kPdfProgId);
    KrBase::SetUserRegistryDword(std::u16string(kragent::kPdfFileExtsKey) + u"\\OpenWithProgids", kragent::kPdfProgId,
                                 0);
    Log(KrClassLog::kDebug, "Setting up KrFiler2 command entry for wpxfile.");
    KrBase::SetUserRegistryString(u"Software\\Classes\\Applications\\KrFiler2.exe\\shell\\open\\command", u"",
                                  ownCommand);

    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    Log(KrClassLog::kInfo, "Registration completed.");
    KrBase::SetUserRegistryDword(kLeafvaneKey, u"RegisterTime", RegistrationTime());
    Log(KrClassLog::kInfo, "wpx Registration complete.");
    Log(KrClassLog::kDebug, "Refreshing Shell Icons.");
    const int status = RefreshShellIcons(force);
    Log(KrClassLog::kDebug, "RefreshShellIcons() status: " + std::to_string(status));
    Log(KrClassLog::kDebug, "Success .. Done.");
}

void UnregisterWPXPdf()
{
    const std::u16string reader = PdfReaderProgId();
    CopyReaderProgId(reader);
    if (!reader.empty()) kragent::SetPdfAssociation(reader);
    KrBase::DeleteUserRegistryValue(kLeafvaneKey, u"PDFOpenCommand");
    KrBase::DeleteUserRegistryValue(kLeafvaneKey, u"RegisterTime");
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    RefreshShellIcons(true);
}

}  // namespace krfiler2
