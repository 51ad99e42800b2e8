// The encryption manager KrManager2: one instance per user with its icon in the notification
// area, the enrolment wizard, the main sheet (identities, brands, safe list, options, support,
// about) and the local password dialogs. Everything runs on the thread that calls ManagerMain;
// tests call it on a thread of their own and operate the windows through the UI driver.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "platform/com_ptr.h"
#include "platform/ui.h"

namespace krmanager {

// Start modes, also the wParam of the show message.
enum StartMode : int {
    kModeSilent = 1,
    kModeIdentities = 2,
    kModeWizard = 3,
    kModeSupport = 4,
    kModeAbout = 5,
    kModeSafeList = 6,
};

// Named objects shared with other instances (the first text names the mutex and the show message).
inline constexpr char16_t kInstanceName[] = u"{EF0B3A38-A6DF-4458-A6E8-858E72828203}";
inline constexpr char16_t kQuitMessageName[] = u"{B33C631F-AFE3-447d-A455-C7B17C092348}";
inline constexpr char16_t kComponentId[] = u"KRCEM/4.6.3.1";

// Registry keys.
inline constexpr char16_t kUserKey[] = u"Software\\Orvanta\\KrManager";
inline constexpr char16_t kMachineKey[] = u"Software\\Orvanta\\KrManager2";
inline constexpr char16_t kOrvantaKey[] = u"Software\\Orvanta";
inline constexpr char16_t kClientPolicyKey[] = u"Software\\Orvanta\\ClientPolicy";
inline constexpr char16_t kBrandsKey[] = u"Software\\Orvanta\\ClientPolicy\\Brands";
inline constexpr char16_t kInstalledKey[] = u"SOFTWARE\\Orvanta\\InstalledComponents";

// The show and quit messages of this session (registered by ManagerMain).
UINT ShowMessage();
UINT QuitMessage();

// The whole process: `args` is the argument vector (the program path first). Returns the exit code:
// 1 where it does not start (a folder of the platform's or its temporaries cannot be had: the
// person is told why, on the standard error stream where no box can be shown).
int ManagerMain(const std::vector<std::u16string>& args);

// The start mode of a first instance for the set of arguments. On the first run it writes the
// first-run marker where the person reaches the notification area; on a terminal the marker waits
// for MarkFirstRunDone, so that a first start cut short is still a first start.
int ChooseStartMode(const std::set<std::u16string>& words);
// Writes the first-run marker that ChooseStartMode left for later, once the first setup is done (an
// identity added, or one there already); nothing otherwise.
void MarkFirstRunDone();

// The help viewer's parameters and working folder (from the install settings).
struct HelpLaunch {
    std::u16string parameters;
    std::u16string folder;
};
HelpLaunch HelpPath();

// The session the windows use: the run's, or one a test sets while it drives windows itself.
platform::com::ComPtr<IPlugin> Session();
void SetSession(platform::com::ComPtr<IPlugin> plugin);

// A string of the program's resources (the resource library first).
std::u16string LoadText(UINT id);
HINSTANCE ResourceInstance();

// Texts the pages compute, exposed for tests.
std::u16string OfflineStatusText(std::int64_t seconds);
// The safe list's text split into lines, a quoted display name kept whole.
std::vector<std::u16string> SplitSafeList(const std::u16string& list);
// The support information (8-bit, ANSI code page).
std::string SupportText();
// The ctime form of a time in seconds since 1970, in local time (with its line feed).
std::string CTimeText(std::int64_t seconds);
// Writes every file directly inside `logFolder` into a new zip archive at `archive`; false when
// the archive cannot be made.
// `named`, when given, is the name the archive is to have (written aside first): it is left out
// as the archive itself is.
bool WriteDiagnosticsArchive(const std::u16string& archive, const std::u16string& logFolder,
                             const std::u16string& named = {});

// Outcome codes of the set and change password dialogs.
enum PasswordOutcome : int {
    kOldBlank = 0,
    kNewBlank = 1,
    kMismatch = 2,
    kSameAsOld = 3,
    kValid = 4,
};
PasswordOutcome SetPasswordOutcome(const std::u16string& password, const std::u16string& confirmation);
PasswordOutcome ChangePasswordOutcome(const std::u16string& oldPassword, const std::u16string& password,
                                      const std::u16string& confirmation);

}  // namespace krmanager
