// The KrCOM2 library as a host meets it: registration, activation by ProgID, unloading, and where
// its resource library may come from.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "module/KrCOM2Module.h"
#include "platform/com_testing_gtest.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using platform::com::Bstr;
using platform::com::ComPtr;

// The test passes an ASCII or UTF-8 folder path through here because the registry setter takes
// UTF-16 text.
std::u16string Wide(const std::string& s)
{
    std::u16string w;
    platform::Utf8ToUtf16(s, w);
    return w;
}

// Every value of the machine hive as "Key\Path|name" -> text, read with the sqlite3 tool from the
// registry's own database file.
std::map<std::string, std::string> MachineRegistry(const fs::path& root)
{
    // The file is read directly, not through the registry API, so the checks see what registration
    // really stored under this platform root.
    fs::path db = root / "config" / "registry" / "HKLM.db";
    // The recursion starts at the keys whose parent is 1 and joins names with backslashes. The
    // LEFT JOIN keeps keys without values, giving them the name '*', so a bare key can still be
    // found; a default value has an empty name and ends in "|". Data comes as hex, so line breaks
    // or bars in it cannot break a row.
    std::string query =
        "WITH RECURSIVE p(id, path) AS (SELECT id, name FROM keys WHERE parent = 1 "
        "UNION ALL SELECT k.id, p.path || '\\' || k.name FROM keys k JOIN p ON k.parent = p.id) "
        "SELECT p.path || '|' || coalesce(v.name, '*') || '|' || coalesce(hex(v.data), '') "
        "FROM p LEFT JOIN vals v ON v.key = p.id;";
    // The shell gets the query in double quotes, where its single quotes and the lone backslash
    // pass through unchanged. The database path is in single quotes and so must not contain one.
    std::string command = "sqlite3 '" + db.string() + "' \"" + query + "\"";
    std::map<std::string, std::string> values;
    FILE* pipe = popen(command.c_str(), "r");
    // Without a pipe the caller gets an empty map, in which every lookup reads as an empty string.
    if (!pipe) return values;
    // One row must fit here, line break included; each UTF-16 unit of data takes four hex digits
    // of it.
    char line[8192];
    while (fgets(line, sizeof line, pipe)) {
        std::string row(line);
        while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
        // Hex digits never contain a bar, so the last bar separates the data even if a value name
        // has bars of its own.
        auto second = row.rfind('|');
        std::string key = row.substr(0, second);
        std::string hex = row.substr(second + 1);
        std::string text;  // the data as UTF-16 text, up to its NUL
        // Each step takes four hex digits, one little-endian UTF-16 unit: "4B007200" gives 0x004B
        // and 0x0072, so "Kr". A tail of fewer than four digits is ignored.
        for (std::size_t i = 0; i + 3 < hex.size() + 0 && i + 4 <= hex.size(); i += 4) {
            unsigned lo = std::stoul(hex.substr(i, 2), nullptr, 16), hi = std::stoul(hex.substr(i + 2, 2), nullptr, 16);
            char16_t c = static_cast<char16_t>(lo | (hi << 8));
            if (c == 0) break;
            // Anything outside ASCII becomes '?', which is enough for comparing ids, names and
            // paths.
            text += c < 0x80 ? static_cast<char>(c) : '?';
        }
        // A key without values is stored with empty text, so its presence shows through count(),
        // not through the text.
        values[key] = text;
    }
    pclose(pipe);
    return values;
}

// Drives both halves of the registration test: each row's entries must exist after registering,
// and no key may contain its CLSID after unregistering. An empty third column means the
// ThreadingModel value must be absent, not merely empty.
const char* const kClasses[][3] = {
    // name, CLSID, ThreadingModel ("" for none)
    {"ComposedMessage", "{FB839432-08C4-4356-A392-EAD5B534035E}", "Apartment"},
    {"ComposedMessageEx1", "{38963710-065E-40A4-A515-989F0F4103E1}", ""},
    {"DefaultPluginUser", "{FFCAC316-A594-4991-8582-3CA9772C5CE1}", "Apartment"},
    {"Plugin", "{35C17B27-338B-4AF0-9D02-C4012D41BAF7}", "Apartment"},
    {"IDListCom", "{D120D3C7-04E3-426C-A23C-4759F399DD46}", "Apartment"},
    {"MessageDecryptor", "{CDECA471-2F1E-4D4B-8D67-5EFFD9CB2108}", "Apartment"},
    {"MessageEncryptor", "{2D3896F8-9044-4CED-BA7E-4D13BA92AE60}", "Apartment"},
    {"PluginPolicy", "{CFB9B849-2842-4D93-8007-1B55E9F752FD}", "Apartment"},
    {"UserIdentity", "{B95E03AD-93DB-48A7-B6FD-76B462EDC4DB}", "Apartment"},
    {"ReceivedMessage", "{D098E795-D738-4493-B9AC-5AC03A8CEF6D}", "Apartment"},
    {"SMIMESignEncryptUI", "{8A4A41F5-AE07-4D5E-BDC4-80B457CF221B}", ""},
    {"TemporaryMessage", "{60086C46-9AA5-4530-B161-B5B70FDD42A3}", "Apartment"},
    {"UserEnrollment", "{4AB982D0-FF6D-4535-B755-91E1DF0252D5}", "Apartment"},
};
// Names from kClasses whose CLSID key must have a Programmable subkey; for the other classes the
// subkey must be missing.
const char* const kProgrammable[] = {"DefaultPluginUser", "Plugin",           "IDListCom",
                                     "MessageDecryptor",  "MessageEncryptor", "PluginPolicy"};

class Server : public platform::testing::InprocServerTest {
protected:
    Server() : InprocServerTest("KrCOM2.so") {}
};

// Takes one snapshot of the machine hive after registering and a fresh one after unregistering,
// since the map does not follow later changes.
TEST_F(Server, RegistersItsApplicationClassesAndTypeLibraryAndRemovesThem)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    // Not const, because operator[] is used for the lookups: a missing entry reads as an empty
    // string and fails its comparison instead of throwing, but is also inserted into the map.
    auto values = MachineRegistry(root().path());
    const std::string classes = "Software\\Classes\\";
    const std::string appId = "{EF995EA0-0088-4F03-8C39-C58C0AC7E34D}";
    EXPECT_EQ(values[classes + "AppID\\" + appId + "|"], "KrCOM2");
    EXPECT_EQ(values[classes + "AppID\\KrCOM2.DLL|AppID"], appId);

    for (const auto& c : kClasses) {
        // For "Plugin" this gives the ProgID "KrCOM2.Plugin.1" and the version-independent
        // "KrCOM2.Plugin", whose CurVer must point back to the former.
        std::string name = c[0], clsid = c[1], progId = "KrCOM2." + name + ".1", independent = "KrCOM2." + name;
        std::string key = classes + "CLSID\\" + clsid;
        SCOPED_TRACE(name);
        EXPECT_EQ(values[classes + progId + "|"], name + " Class");
        EXPECT_EQ(values[classes + progId + "\\CLSID|"], clsid);
        EXPECT_EQ(values[classes + independent + "\\CLSID|"], clsid);
        EXPECT_EQ(values[classes + independent + "\\CurVer|"], progId);
        EXPECT_EQ(values[key + "|"], name + " Class");
        EXPECT_EQ(values[key + "\\ProgID|"], progId);
        EXPECT_EQ(values[key + "\\VersionIndependentProgID|"], independent);
        EXPECT_EQ(values[key + "\\InprocServer32|"], path_);
        // Must come before the lookup by operator[] below, which would itself insert the entry and
        // make count() answer 1.
        EXPECT_EQ(values.count(key + "\\InprocServer32|ThreadingModel") == 1, std::string(c[2]) != "");
        if (*c[2]) {
            EXPECT_EQ(values[key + "\\InprocServer32|ThreadingModel"], c[2]);
        }
        EXPECT_EQ(values[key + "|AppID"], appId);
        // UserIdentity is the one class expected to carry an empty pair of braces here instead of
        // the type library's id.
        EXPECT_EQ(values[key + "\\TypeLib|"], name == "UserIdentity" ? "{}" : "{D533FFB0-9F87-4B5D-9215-BD3C05C3132B}");
        bool programmable = std::find_if(std::begin(kProgrammable), std::end(kProgrammable),
                                         [&](const char* p) { return name == p; }) != std::end(kProgrammable);
        // The "*" row exists only for a key that holds no values, so this expects Programmable to
        // be present and bare.
        EXPECT_EQ(values.count(key + "\\Programmable|*"), programmable ? 1u : 0u);
    }
    EXPECT_EQ(values[classes + "TypeLib\\{D533FFB0-9F87-4B5D-9215-BD3C05C3132B}\\1.0|"], "KrCOM2 1.0 Type Library");
    EXPECT_EQ(values[classes + "TypeLib\\{D533FFB0-9F87-4B5D-9215-BD3C05C3132B}\\1.0\\0\\win32|"], path_);
    EXPECT_EQ(values[classes + "Interface\\{76B253D9-8A04-4BBA-9F7D-C81274634C75}|"], "IPluginUser");
    // These must not be registered at all. The ProgID "KrCOM2.TemporaryMessage.1" does not trip
    // the last check, as its dot separates the name from the 1.
    for (const auto& [key, value] : values) {
        EXPECT_EQ(key.find("{46D04274-A8F1-480A-9C84-D49FFB8AE783}"), std::string::npos) << key;
        EXPECT_EQ(key.find("{15BD51EF-B9D6-4DD7-A18A-091C4DAFB3AF}"), std::string::npos) << key;
        EXPECT_EQ(key.find("SafeListUI"), std::string::npos) << key;
        EXPECT_EQ(key.find("TemporaryMessage1"), std::string::npos) << key;
    }

    ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
    // The map's keys hold both the key path and the value name, so a leftover of either kind is
    // found; the data is not searched.
    for (const auto& [key, value] : MachineRegistry(root().path())) {
        EXPECT_EQ(key.find("KrCOM2"), std::string::npos) << key;
        EXPECT_EQ(key.find(appId), std::string::npos) << key;
        EXPECT_EQ(key.find("{D533FFB0"), std::string::npos) << key;
        for (const auto& c : kClasses) EXPECT_EQ(key.find(c[1]), std::string::npos) << key;
    }
}

// The first message stays alive through the whole test: it is the output object for the encryptor
// and decryptor, and later the last reference that keeps the server from unloading.
TEST_F(Server, ServesItsClassesByProgIdAndUnloadsWhenNothingIsLeft)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"KrCOM2.TemporaryMessage.1", &clsid), S_OK);
    ComPtr<ITemporaryMessage> message;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&message)), S_OK);
    EXPECT_EQ(platform::com::LoadedServerCount(), 1u);

    // An encryptor or decryptor made by its class has no session: a send stops, a message stays
    // as it is.
    {
        // The version-independent ProgID must resolve as well as the numbered one used above.
        ASSERT_EQ(CLSIDFromProgID(u"KrCOM2.MessageEncryptor", &clsid), S_OK);
        ComPtr<IMessageEncryptor> encryptor;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&encryptor)), S_OK);
        ComPtr<IComposedMessage> outgoing;
        ASSERT_EQ(CoCreateInstance(CLSID_ComposedMessage, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&outgoing)),
                  S_OK);
        // Starts as INVALID so that the expected answer can only have been written by the call.
        tagEncryptionResult sent = ENCRYPT_RESULT_INVALID;
        EXPECT_EQ(encryptor->get_EncryptionResult(0, outgoing.Get(), message.Get(), 0, &sent), S_OK);
        EXPECT_EQ(sent, ENCRYPT_RESULT_STOP_SEND);
        ASSERT_EQ(CLSIDFromProgID(u"KrCOM2.MessageDecryptor", &clsid), S_OK);
        ComPtr<IMessageDecryptor> decryptor;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&decryptor)), S_OK);
        ComPtr<IReceivedMessage> incoming;
        ASSERT_EQ(CoCreateInstance(CLSID_ReceivedMessage, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&incoming)),
                  S_OK);
        tagDecryptionResult shown = DECRYPT_RESULT_INVALID;
        EXPECT_EQ(decryptor->get_DecryptionResult(0, incoming.Get(), message.Get(), &shown), S_OK);
        EXPECT_EQ(shown, DECRYPT_RESULT_VIEW_UNDECRYPTED);
    }

    // A policy object made by its class holds no policy: every member fails.
    ASSERT_EQ(CLSIDFromProgID(u"KrCOM2.PluginPolicy", &clsid), S_OK);
    ComPtr<IPluginPolicy> policy;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&policy)), S_OK);
    BSTR footer = nullptr;
    EXPECT_EQ(policy->get_MessageFooter(&footer), E_FAIL);
    EXPECT_EQ(footer, nullptr);
    LONG groups = 0;
    EXPECT_EQ(policy->get_ActiveDirectoryInRulesCount(&groups), E_FAIL);
    // The null check comes before the check for a policy, hence E_INVALIDARG and not E_FAIL.
    EXPECT_EQ(policy->get_ActiveDirectoryInRulesCount(nullptr), E_INVALIDARG);
    // Released here because any object still alive would keep the final DllCanUnloadNow at
    // S_FALSE; the block above releases its own objects at its end.
    policy = nullptr;

    // Placeholders: S_OK, and the caller's variables keep what they held.
    ComPtr<IComposedMessage> composed;
    ASSERT_EQ(CoCreateInstance(CLSID_ComposedMessage, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&composed)), S_OK);
    LONG count = 42;
    EXPECT_EQ(composed->get_AttachmentCount(&count), S_OK);
    EXPECT_EQ(count, 42);
    // A marker, not a string: it is only compared, and a raw BSTR is used so that no destructor
    // tries to free it.
    BSTR text = reinterpret_cast<BSTR>(8);
    EXPECT_EQ(composed->get_Subject(&text), S_OK);
    EXPECT_EQ(text, reinterpret_cast<BSTR>(8));
    EXPECT_EQ(composed->get_Subject(nullptr), S_OK);
    ComPtr<IComposedMessageEx1> ex1;
    // A ComposedMessage also answers for the Ex1 interface, but not the reverse: the object made
    // by the ComposedMessageEx1 class refuses IComposedMessage below.
    EXPECT_EQ(composed.As(&ex1), S_OK);
    KrmSMIMESignEncryptMode mode = krmSMIMEEncrypt;
    EXPECT_EQ(ex1->get_SMIMESignEncryptMode(&mode), S_OK);
    EXPECT_EQ(mode, krmSMIMEEncrypt);
    ComPtr<IComposedMessageEx1> onlyEx1;
    ASSERT_EQ(CoCreateInstance(CLSID_ComposedMessageEx1, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&onlyEx1)), S_OK);
    ComPtr<IComposedMessage> notThere;
    EXPECT_EQ(onlyEx1.As(&notThere), E_NOINTERFACE);
    ComPtr<IReceivedMessage> received;
    ASSERT_EQ(CoCreateInstance(CLSID_ReceivedMessage, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&received)), S_OK);
    ULONGLONG time = 99;
    EXPECT_EQ(received->get_ReceivedTime(&time), S_OK);
    EXPECT_EQ(time, 99u);
    ComPtr<ISMIMESignEncryptUI> prompt;
    ASSERT_EQ(CoCreateInstance(CLSID_SMIMESignEncryptUI, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&prompt)), S_OK);
    KrmContinueInsecureCancelChoice choice = krmContinueInsecureCancelChoiceCancel;
    EXPECT_EQ(prompt->EncryptMsg_Notify_ForSMIMESignEncryptMode(krmEncryptionTrackSecure, krmSMIMEEncrypt, &choice),
              S_OK);
    EXPECT_EQ(choice, krmContinueInsecureCancelChoiceCancel);

    // DllCanUnloadNow: S_FALSE while any object of the server lives.
    HMODULE library = GetModuleHandleW(u"KrCOM2.so");
    // GetModuleHandleW takes no reference, so this lookup does not itself hold the library in
    // memory.
    ASSERT_NE(library, nullptr);
    auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);
    composed = nullptr;
    // This is a second reference to the object behind `composed`, so both must be cleared before
    // that object goes away.
    ex1 = nullptr;
    onlyEx1 = nullptr;
    received = nullptr;
    prompt = nullptr;
    // `message` alone is left, and one object is enough to hold the server.
    EXPECT_EQ(canUnload(), S_FALSE);
    message = nullptr;
    EXPECT_EQ(canUnload(), S_OK);
    // Unloads the servers that agree to it, so `canUnload` points into freed code afterwards and
    // must not be called again.
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::com::LoadedServerCount(), 0u);
}

TEST_F(Server, ResourceLibraryComesOnlyFromTheInstallFolderByFullPath)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    std::string folder = platform::testing::BesideTestProgram("mailcom-test-resources").string();
    // Each run loads the server afresh by creating an object, checks the resource library, then
    // unloads the server so that the next run decides anew. A failed ASSERT leaves only this
    // lambda, not the test.
    auto loadAndCheck = [&](bool expectLoaded) {
        ComPtr<ITemporaryMessage> message;
        ASSERT_EQ(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&message)),
                  S_OK);
        EXPECT_EQ(GetModuleHandleW(u"KrCom2Res.so") != nullptr, expectLoaded);
        // The object has to go first, otherwise the server would refuse to unload in the next
        // call.
        message = nullptr;
        CoFreeUnusedLibraries();
        EXPECT_EQ(platform::com::LoadedServerCount(), 0u);
        EXPECT_EQ(GetModuleHandleW(u"KrCom2Res.so"), nullptr);  // freed with the server
    };
    // A library of that name on the search path is never taken.
    ::setenv("KR_LIBRARY_PATH", folder.c_str(), 1);
    // The registry names no folder yet, so a load here could only have come through the search
    // path.
    loadAndCheck(false);
    // The folder named in the registry is.
    ::unsetenv("KR_LIBRARY_PATH");
    // The search path has been cleared by now, so a successful load must come from this registry
    // value.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", Wide(folder));
    loadAndCheck(true);
}

// The library's own resources (its registration scripts among them) serve the tests above; here,
// the module of the static library without a resource library anywhere.
TEST(ServerModule, WorksWithoutAResourceLibrary)
{
    // A fresh root has no registry entry for a resource folder, which is the condition under test.
    platform::testing::ScopedPlatformRoot root;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    CKrCOM2Module& module = CKrCOM2Module::Instance();
    module.Attach();
    EXPECT_EQ(module.ResourceLibrary(), nullptr);
    EXPECT_NE(module.GlobalInterfaceTable(), nullptr);
    // Repeated calls must hand out the same table, not create another one.
    EXPECT_EQ(module.GlobalInterfaceTable(), module.GlobalInterfaceTable());
    // A non-null start value shows that the failed request below clears the caller's pointer.
    void* out = reinterpret_cast<void*>(1);
    // A served class is asked for, so the null output pointer is the only reason to fail.
    EXPECT_EQ(module.GetClassObject(CLSID_Plugin, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(module.GetClassObject(CLSID_TemporaryMessage1, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    CoUninitialize();
}

}  // namespace
