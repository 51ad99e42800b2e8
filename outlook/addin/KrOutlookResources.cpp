// The add-in's own resources: its string table, the signature dialog and its pictures, and the
// registration scripts of its classes. A resource library "KrOutlookRes.dll" may replace any of
// them.
#include "KrOutlookResources.h"

#include <vector>

#include "outlook/KrOutlookModule.h"
#include "platform/com_registrar.h"
#include "platform/ui.h"

namespace krol {
namespace {

// The strings the add-in shows. The double blanks and the spelling are the product's own.
const struct {
    // LoadResourceString finds a text by this number. The header repeats some of them as constants
    // (IDS_TITLE is 125) and StartupFailureText lists others, so a renumbered text must be changed
    // there too.
    UINT id;
    // A text with %s is a pattern: GetString hands it to vsnprintf, while ShowHelp replaces the %s
    // itself. A changed wording must keep the placeholder and add no other percent sign.
    const char16_t* text;
} kStrings[] = {
    {101, u"O&rvanta"},
    {102, u"&About..."},
    {103, u"Orvanta &Encryption Manager..."},
    {104, u"&Support..."},
    {105, u"Information About Orvanta Postvane"},
    {106, u"Launches Orvanta Postvane Support Page"},
    {107, u"Launch the Orvanta Manager"},
    {110, u"&Help..."},
    {111, u"Help using Orvanta Postvane"},
    {116, u"SendSecure"},
    {125, u"Orvanta Postvane"},
    {128, u"Unable to find message or signature info."},
    {132, u"Send Sec&ure"},
    {133, u"Send Insec&ure"},
    {135, u"Unknown failure in writing message."},
    {136, u"Orvanta Postvane could not be loaded."},
    {168, u"Orvanta Postvane %s"},
    {169, u"Authenticated by %s"},
    {170, u"Signed by %s"},
    {173, u"Orvanta Postvane cannot be started.  Unable to load KrCOM.dll."},
    {175, u"Orvanta Postvane cannot be started.  Unable to load client policy."},
    {178, u"Orvanta Postvane cannot be started.  Unable to initialize the reader for browser-readable messages."},
    {179, u"Orvanta Postvane cannot be started.  Unable to connect to Outlook."},
    {180, u"Orvanta Postvane cannot be started.  Unsupported Outlook version."},
    {181, u"Orvanta Postvane cannot be started.  Unable to connect to mail system."},
    {183, u"Signature Information"},
    {189,
     u"Orvanta Postvane cannot be started.  Unable to download client policy. Please check your network connection "
     u"and try again"},
    {196, u"Invalid Signature.  %s"},
    {197, u"Unable to Remove recipients from message."},
    {IDS_HELP_FILE_MISSING,
     u"Help cannot be shown: the help file '%s' is not installed on this computer.  Ask your administrator for the "
     u"help of Orvanta Postvane."},
    {IDS_HELP_VIEWER_MISSING,
     u"Help cannot be shown: the help viewer could not be started on this computer.  The help is in the file '%s'."},
    {IDS_HELP_NOT_SHOWN_TITLE, u"Help"},
    {IDS_PROTECTED_FORM_NOT_WRITTEN,
     u"The message was not sent: its protected form could not be written.  %s  The message is kept as you wrote it."},
};

// One class of the module, in registration order.
struct ClassEntry {
    const CLSID* clsid;
    // The stem of the registered names: "WordWrap" gives "KrOutlook.WordWrap.1" and, without a
    // version, "KrOutlook.WordWrap".
    const char16_t* name;
    UINT script;
    // With "Apartment" COM creates the object in a single-threaded apartment; "both" lets it live
    // in whichever apartment its creator runs.
    const char16_t* threadingModel;
    bool extras;  // Programmable, TypeLib and CurVer
};
// ClassScripts keeps this order, and registration and removal follow it. A class added here also
// needs its branch in KrOutlookModule::GetClassObject, or it would be registered but could not be
// created.
const ClassEntry kClasses[] = {
    {&CLSID_InspectorWrap, u"InspectorWrap", kInspectorWrapScript, u"both", false},
    {&CLSID_ApplicationWrap, u"ApplicationWrap", kApplicationWrapScript, u"both", false},
    {&CLSID_WordWrap, u"WordWrap", kWordWrapScript, u"Apartment", true},
    {&CLSID_ExplorerWrap, u"ExplorerWrap", kExplorerWrapScript, u"Apartment", true},
};

// Builds the registration text of one class from its table row. The extras flag switches three
// things together: the programmable mark, the current-version entry and the link to the type
// library.
std::u16string ClassScript(const ClassEntry& c)
{
    std::u16string name = c.name;
    platform::com::ClassScriptEntry entry;
    entry.clsid = *c.clsid;
    entry.description = name + u" Class";
    entry.progId = u"KrOutlook." + name + u".1";
    entry.versionIndependentProgId = u"KrOutlook." + name;
    entry.threadingModel = c.threadingModel;
    entry.programmable = c.extras;
    entry.curVer = c.extras;
    entry.appId = false;
    if (c.extras) entry.typeLib = platform::GuidToString(LIBID_KrOUTLOOKLib);
    std::u16string s = platform::com::ClassRegistrationScript(entry);
    // Only this class gets a second block, under HKLM, whose key is the version-independent name.
    // NoRemove protects the shared parent keys when the script is run for removal; the add-in's
    // own key has no such mark and goes with its values.
    if (*c.clsid == CLSID_WordWrap) {
        // The word processor loads the add-in at its start, also when started from a command line.
        s += u"HKLM\n{\n  NoRemove Software\n  {\n    NoRemove Microsoft\n    {\n      NoRemove Office\n      {\n"
             u"        NoRemove Word\n        {\n          NoRemove Addins\n          {\n"
             u"            '" +
             entry.versionIndependentProgId +
             u"'\n            {\n"
             u"              val FriendlyName = s 'Orvanta Word Add-In'\n"
             u"              val Description = s 'Orvanta Word Add-In'\n"
             u"              val LoadBehavior = d 3\n"
             u"              val CommandLineSafe = d 1\n"
             u"            }\n          }\n        }\n      }\n    }\n  }\n}\n";
    }
    return s;
}

// The placeholders %MODULE% and %MODULEDIR% stay in the text and are filled in by RunScript when
// the script runs, so no path is fixed here. ForceRemove clears an older key of the same
// identifier before the new one is written.
std::u16string TypeLibraryScript()
{
    std::u16string libid = platform::GuidToString(LIBID_KrOUTLOOKLib);
    return u"HKCR\n{\n  NoRemove TypeLib\n  {\n    ForceRemove '" + libid +
           u"'\n    {\n      '1.0' = s 'KrOutlook 1.0 Type Library'\n      {\n"
           u"        '0'\n        {\n          win32 = s '%MODULE%'\n        }\n"
           u"        FLAGS = s '0'\n        HELPDIR = s '%MODULEDIR%'\n      }\n    }\n  }\n}\n";
}

// A one-pixel bitmap file body (what a picture resource holds; nothing here draws it).
std::vector<BYTE> PlaceholderBitmap()
{
    return {0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0,
            0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace

// Besides filling the table, this function serves as a landmark: OwnModule and KrOutlookModulePath
// use its address to find the library they are in. It therefore has to be linked into the same
// library as the module code.
void FillResources(platform::ResourceTable& t)
{
    for (const auto& s : kStrings) t.String(s.id, s.text);
    for (const auto& c : kClasses) t.RegistryScript(c.script, ClassScript(c));
    // The type library has no row in kClasses, so its script is added here and run by a separate
    // call when registering and removing.
    t.RegistryScript(kTypeLibraryScript, TypeLibraryScript());

    platform::DialogTemplate signature;
    signature.caption = u"Orvanta Postvane";
    signature.cx = 260;
    signature.cy = 96;
    signature.fontFace = u"MS Shell Dlg";
    // Positions are in dialog units. The three texts share x 54 and width 198, ending at 252 of
    // 260; the last one ends at 42 + 24 = 66, above the button at 75. The button is centred: 105 +
    // 25 = 130. Item "#216" names the picture by its resource number.
    signature.items = {
        {u"STATIC", u"#216", -1, SS_BITMAP, 0, 7, 7, 40, 40},
        {u"STATIC", u"Signed by", kSignerStatic, 0, 0, 54, 10, 198, 10},
        {u"STATIC", u"Authenticated by", kDistrictStatic, 0, 0, 54, 26, 198, 10},
        {u"STATIC", u"Signature", kValidityStatic, 0, 0, 54, 42, 198, 24},
        {u"BUTTON", u"OK", 1, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 105, 75, 50, 14},
    };
    t.Dialog(kSignatureDialog, std::move(signature));
    // Number 216 is the picture the dialog above asks for; all three numbers receive the same
    // placeholder.
    for (int bitmap : {216, 218, 244}) t.Data(platform::ResourceId::From(RT_BITMAP), bitmap, PlaceholderBitmap());
}

const std::vector<UINT>& ClassScripts()
{
    // Built from kClasses on the first call and then kept, so the returned reference stays valid.
    // The result is 112, 122, 127, 131; the type library's 190 is not among them.
    static const std::vector<UINT> scripts = [] {
        std::vector<UINT> ids;
        for (const auto& c : kClasses) ids.push_back(c.script);
        return ids;
    }();
    return scripts;
}

PLATFORM_RESOURCES(FillResources)

}  // namespace krol
