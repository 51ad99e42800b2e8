// The plug-in session: the one object of a process through which mail hosts, the manager and the
// agent reach the user's store. One object per process (every creation answers the same one); a
// started session owns the store and the starter that applied the client policy, and every member
// but a few setters needs it started.
//
// Every creation answers the same object to any thread, so members may run on several threads at
// once. A member takes its own reference to the session for as long as it works: a session ended
// on another thread meanwhile stays whole until that member is done, and members called after the
// end answer E_FAIL. The object's lock guards only its fields: it is never held while a member
// works, so no dialog's loop or call into another apartment runs under it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrPluginStarter.h"

class KrIdentityManager;
class KrStored;
class KrUser;

class CPlugin final : public platform::com::Object<CPlugin, IPlugin> {
    using Base = platform::com::Object<CPlugin, IPlugin>;

public:
    // The singleton's creation: the first call makes the object, later calls answer it again; the
    // first failure is answered to every later call. No aggregation.
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);

    // Every outside reference keeps the server loaded; the process's own reference does not.
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP get_ParentHwnd(LONGLONG* hwnd) override;
    STDMETHODIMP put_ParentHwnd(LONGLONG hwnd) override;
    STDMETHODIMP BeginSession(LONGLONG startupHwnd) override;
    STDMETHODIMP get_Policy(IPluginPolicy** policy) override;
    STDMETHODIMP get_MessageEncryptor(IMessageEncryptor** encryptor) override;
    STDMETHODIMP get_BaseRegistryPath(BSTR* path) override;
    STDMETHODIMP get_MessageDecryptor(IMessageDecryptor** decryptor) override;
    STDMETHODIMP get_UserIdentityCount(LONG* count) override;
    STDMETHODIMP get_UserIdentityItem(LONG index, IUserIdentity** identity) override;
    STDMETHODIMP EnrollUserIdentity(BSTR emailAddress, LONGLONG hwnd, BSTR windowCaption, LONG ddMsg, LONG rkMsg,
                                    BSTR* url, tagEnrollmentResult* result) override;
    STDMETHODIMP DeleteUserIdentity(BSTR emailAddress, BSTR districtName, LONGLONG hwnd, BSTR windowCaption) override;
    STDMETHODIMP SelectDefaultUserIdentity(BSTR emailAddress, BSTR districtName) override;
    STDMETHODIMP StoreAuthToken(BSTR token, BSTR* userIdentity, LONG* tokenStored) override;
    STDMETHODIMP get_RefreshKeysMessageID(LONG* message) override;
    STDMETHODIMP DecryptFilestreamToFilestream(LONGLONG hwnd, IUnknown* inputStream, BSTR inputFilename,
                                               IUnknown* outputStream, BSTR* outputFilename, BSTR* errorDetail,
                                               BSTR* authUrl) override;
    STDMETHODIMP DecryptFilestreamToTemporaryMessage(LONGLONG hwnd, IUnknown* inputStream, BSTR inputFilepath,
                                                     IUnknown* temporaryMessage, BSTR* errorDetail) override;
    STDMETHODIMP GetDefaultEnrollment(BSTR* emailAddress, BSTR* districtName) override;
    STDMETHODIMP EncryptFilestreamToFilestream(LONGLONG hwnd, BSTR encryptorAddress, SAFEARRAY* decryptorAddresses,
                                               IUnknown* inputStream, BSTR inputFilename, IUnknown* outputStream,
                                               BSTR* outputFilename, BSTR* errorDetail, BSTR* authUrl) override;
    STDMETHODIMP get_PasswordIsSet(LONG* isSet) override;
    STDMETHODIMP SetPassword(LONGLONG hwnd, BSTR oldPassword, BSTR newPassword, LONG* newPasswordOk) override;
    STDMETHODIMP SetupKrLogging(IUnknown* logController) override;
    STDMETHODIMP DownloadKeysForEnrollment(LONGLONG hwndParent, BSTR windowCaption, BSTR email, BSTR district,
                                           BSTR* error) override;
    STDMETHODIMP get_StartupPluginUser(IUnknown** user) override;
    STDMETHODIMP put_StartupPluginUser(IUnknown* user) override;
    STDMETHODIMP get_EnrollmentPluginUser(IUnknown** user) override;
    STDMETHODIMP put_EnrollmentPluginUser(IUnknown* user) override;
    STDMETHODIMP DownloadKeysForActiveEnrollments() override;
    STDMETHODIMP RefreshStorage() override;
    STDMETHODIMP EndSession() override;
    STDMETHODIMP put_ComponentID(BSTR componentId) override;
    STDMETHODIMP SetSharedSecret(BSTR district, BSTR regExpression, BSTR sharedSecret) override;
    STDMETHODIMP DownloadPolicy() override;
    STDMETHODIMP UpdatePolicy() override;
    STDMETHODIMP IsStorageRefreshRequired(LONG* required) override;

    PLATFORM_DISPATCH_FROM_TABLE(CPlugin, Table())
    static const platform::com::DispatchTable<CPlugin>& Table();

    // Makes identity managers; tests replace it to answer as a key server would. Empty restores
    // the real manager.
    using ManagerFactory = std::shared_ptr<KrIdentityManager> (*)();
    static void SetIdentityManagerFactoryForTesting(ManagerFactory factory);
    // Wraps the store that later session starts open, so that tests can answer as stores whose
    // contents the real one never holds. Empty uses the store as opened.
    using StoreWrapper = std::shared_ptr<KrStored> (*)(std::shared_ptr<KrStored>);
    static void SetStoreWrapperForTesting(StoreWrapper wrapper);

private:
    // What a started session holds.
    struct Session {
        std::shared_ptr<KrPluginStarterProductionImpl> starter;
        // The starter keeps the installed policy: one member at a time updates it.
        std::mutex policyMutex;
    };

    CPlugin();

    // The started session, or none; the caller's reference keeps it whole after an EndSession.
    std::shared_ptr<Session> Current() const;
    platform::com::ComPtr<IPluginUser> StartupUser() const;
    platform::com::ComPtr<IPluginUser> EnrollmentUser() const;
    // The component id as put; none after a null put.
    std::optional<std::u16string> ComponentId() const;

    // The prompt object of the session start (see BeginSession).
    std::shared_ptr<KrUser> MakeStartupUser(HWND window, const std::u16string& caption);
    // The prompt object of enrolment and key download; empty on failure.
    std::shared_ptr<KrUser> MakeEnrollmentUser(const Session& session, HWND window, const std::u16string& caption,
                                               LONG ddMsg, LONG rkMsg);
    // The store with `user` as its password user, and a manager over it (with the user when asked).
    std::shared_ptr<KrIdentityManager> WireManager(const Session& session, const std::shared_ptr<KrUser>& user,
                                                   bool withUser);
    static std::shared_ptr<KrStored> Store(const Session& session);
    // The session user for the engine's file and message work; a session started without a
    // window or prompt object has none, and the engine needs someone to ask: the server's own.
    static std::shared_ptr<KrUser> EngineUser(const Session& session);
    static std::u16string ResourceLibraryPath();
    // The steps after the start: each is logged and left behind when it fails.
    void AfterStart(const Session& session);
    void LaunchAgent();
    // Before an encryptor or decryptor is handed out: the stored policy re-applied when it changed
    // and the low store taken over; a policy that could not be applied is only logged.
    void RefreshBeforeHandOut(Session& session, const char* failureLine);
    // Removes expired keys from the store; a failure is logged under the member's name (when given).
    void PurgeExpiredKeys(const std::shared_ptr<KrStored>& store, const char* member);
    void BroadcastKeyStoreChange();
    void Log(int level, const std::string& text) const;

    // Guards the fields below, and only for copying them in or out.
    mutable std::mutex mutex_;
    std::shared_ptr<Session> session_;
    platform::com::ComPtr<IPluginUser> startupUser_;
    platform::com::ComPtr<IPluginUser> enrollmentUser_;
    std::optional<std::u16string> componentId_;
    std::atomic<LONG> logger_{0};
};

// The server's four-part version, as the component id and key-requestor id carry it.
inline constexpr char16_t kKrCOM2ComponentId[] = u"KrCOM2/4.6.3.1";
