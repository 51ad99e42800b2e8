// Fixture of the manager's tests: a fresh platform root, a scripted UI driver, launches journaled,
// and a recording session and safe list put in place of the mail COM server's classes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krmanager2/KrManager2.h"
#include "platform/com_object.h"
#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui_driver.h"

// The recording objects are reached through their interfaces only: their IDispatch has no members.

namespace mgrtest {

struct Enrollment {
    std::u16string district;
    std::u16string display;
    bool isDefault = false;
    std::int64_t seconds = 0;  // TimeOnSendClock
    bool timeFails = false;
    bool canExtend = false;
};
struct Identity {
    std::u16string name;
    std::vector<Enrollment> enrollments;
};

// What every RecordingPlugin of the process answers and was asked (reset by each test).
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<Identity> identities;
    bool beginSucceeds = true;
    LONG refreshMessage = 0;
    // Enrolment: the answer, the notices posted before it, and a gate the call waits on.
    tagEnrollmentResult enrollResult = ENROLL_RESULT_FINISHED;
    std::u16string enrollUrl;
    bool postDistrict = false;
    bool postKeys = false;
    bool holdEnrollment = false;
    // A plain HTTP address the enrolment fetches first through the platform's Internet functions
    // on its own thread, as the session's enrolment talks to the key server (empty: none).
    std::string enrollTransfer;
    DWORD enrollTransferError = 0;  // how that exchange ended (0: an answer came)
    int enrollmentsRunning = 0;
    int enrollmentsEnded = 0;
    // Password, policy, keys.
    LONG passwordSet = 0;
    bool passwordAccepted = true;
    bool prefetch = false;
    bool downloadPolicySucceeds = true;
    bool updatePolicySucceeds = true;
    bool downloadKeysSucceeds = true;
    HRESULT selectDefaultResult = S_OK;  // what SelectDefaultUserIdentity answers
    std::function<void()> onDownloadPolicy;

    void Record(std::string call);
    void Release();  // lets a held enrolment return
    bool WaitFor(const std::function<bool()>& done, int ms = 10000);
};
Script& TheScript();

class RecordingPlugin final : public platform::com::Object<RecordingPlugin, IPlugin> {
public:
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_ParentHwnd(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ParentHwnd(LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP BeginSession(LONGLONG) override;
    STDMETHODIMP get_Policy(IPluginPolicy** policy) override;
    STDMETHODIMP get_MessageEncryptor(IMessageEncryptor**) override { return E_NOTIMPL; }
    STDMETHODIMP get_BaseRegistryPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_MessageDecryptor(IMessageDecryptor**) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserIdentityCount(LONG* count) override;
    STDMETHODIMP get_UserIdentityItem(LONG index, IUserIdentity** identity) override;
    STDMETHODIMP EnrollUserIdentity(BSTR email, LONGLONG hwnd, BSTR caption, LONG ddMsg, LONG rkMsg, BSTR* url,
                                    tagEnrollmentResult* result) override;
    STDMETHODIMP DeleteUserIdentity(BSTR email, BSTR district, LONGLONG, BSTR) override;
    STDMETHODIMP SelectDefaultUserIdentity(BSTR email, BSTR district) override;
    STDMETHODIMP StoreAuthToken(BSTR, BSTR*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_RefreshKeysMessageID(LONG* message) override;
    STDMETHODIMP DecryptFilestreamToFilestream(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP DecryptFilestreamToTemporaryMessage(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetDefaultEnrollment(BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP EncryptFilestreamToFilestream(LONGLONG, BSTR, SAFEARRAY*, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*,
                                               BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_PasswordIsSet(LONG* isSet) override;
    STDMETHODIMP SetPassword(LONGLONG, BSTR oldPassword, BSTR newPassword, LONG* accepted) override;
    STDMETHODIMP SetupKrLogging(IUnknown*) override;
    STDMETHODIMP DownloadKeysForEnrollment(LONGLONG, BSTR, BSTR email, BSTR district, BSTR* error) override;
    STDMETHODIMP get_StartupPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_StartupPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP get_EnrollmentPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_EnrollmentPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadKeysForActiveEnrollments() override { return E_NOTIMPL; }
    STDMETHODIMP RefreshStorage() override;
    STDMETHODIMP EndSession() override;
    STDMETHODIMP put_ComponentID(BSTR id) override;
    STDMETHODIMP SetSharedSecret(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadPolicy() override;
    STDMETHODIMP UpdatePolicy() override;
    STDMETHODIMP IsStorageRefreshRequired(LONG*) override { return E_NOTIMPL; }
};

// A safe list that answers from a queue of result codes and records what it was asked.
struct ListScript {
    std::vector<std::u16string> entries;
    LONG maximum = 100;
    std::deque<LONG> addCodes;  // empty: add for real (0)
    std::u16string refused;
    std::vector<std::string> calls;
};
ListScript& TheList();

class RecordingIdList final : public platform::com::Object<RecordingIdList, IIDListCom> {
public:
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP CheckSafeList(BSTR, BSTR, BSTR*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetList(BSTR name, BSTR* list, LONG* result) override;
    STDMETHODIMP Add(BSTR name, BSTR entries, BSTR* refused, LONG* result) override;
    STDMETHODIMP Remove(BSTR name, BSTR entries, BSTR* refused, LONG* result) override;
    STDMETHODIMP Clear(BSTR name, LONG* result) override;
    STDMETHODIMP GetMaxCount(BSTR name, LONG* maximum) override;
    STDMETHODIMP GetCount(BSTR name, LONG* count) override;
    STDMETHODIMP Check(BSTR, BSTR*, LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
};

class ManagerTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Message boxes shown so far (their texts), and answers for the next ones.
    std::vector<std::u16string> Boxes();
    void AnswerBox(int button);

    std::shared_ptr<platform::ui::ScriptedDriver> driver;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<RecordingPlugin>> pluginOverride;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<RecordingIdList>> listOverride;
};

std::string U8(std::u16string_view text);

// The user's registry held by another process that began a write and was stopped (Ctrl-Z) there,
// for as long as the object lives; Held() says whether it could be set up.
class StoppedRegistryWriter {
public:
    StoppedRegistryWriter();
    ~StoppedRegistryWriter();
    StoppedRegistryWriter(const StoppedRegistryWriter&) = delete;
    StoppedRegistryWriter& operator=(const StoppedRegistryWriter&) = delete;
    bool Held() const { return held_; }
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
    bool held_ = false;
};

}  // namespace mgrtest
