// The mail store of the message layer's tests: one profile with one store, whose support mask
// each case sets, the mail client's extended library on the library path and the add-in's KrMapi.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot_gtest.h"
#include "platform/exchext.h"
#include "platform/mapi_testing.h"

namespace outlook::testing {

using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;

// SetUp creates this profile anew for each case, and support masks, folder ids and stored messages
// are all looked up through this name.
inline constexpr const char* kProfile = "Bodies";

inline std::filesystem::path BesideTests(const char* name)
{
    // The link resolves to the running test binary, so the result does not depend on the working
    // directory. read_symlink throws if the link cannot be read.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// The message layer's callback for one context: the store and object it hands out, or a failure.
class FakeCallback : public platform::com::Object<FakeCallback, IExchExtCallback> {
public:
    FakeCallback(IMsgStore* store, IMAPIProp* object, IMAPISession* session, HRESULT result)
        : store_(store), object_(object), session_(session), result_(result)
    {
    }
    STDMETHODIMP GetWindow(HWND* window) override
    {
        if (window) *window = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetSession(IMAPISession** session, IAddrBook** book) override
    {
        // The address book is cleared before the session pointer is checked, so a caller that
        // passes no session still gets a null book along with E_INVALIDARG.
        if (book) *book = nullptr;
        if (!session) return E_INVALIDARG;
        return session_.CopyTo(session);
    }
    STDMETHODIMP GetObject(IMsgStore** store, IMAPIProp** object) override
    {
        // Both out-pointers are handled before result_ is returned, so a callback built with a
        // failure code still goes through the same copies as a successful one.
        store_.CopyTo(store);
        object_.CopyTo(object);
        return result_;
    }
    STDMETHODIMP GetMenuPos(ULONG, HMENU*, ULONG*, ULONG*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionItem(ULONG, ULONG*, LPENTRYID*, ULONG*, LPSTR, ULONG, ULONG*, ULONG) override
    {
        return E_NOTIMPL;
    }

private:
    ComPtr<IMsgStore> store_;
    ComPtr<IMAPIProp> object_;
    ComPtr<IMAPISession> session_;
    HRESULT result_;
};

// Base of the store tests. SetUp redirects the library paths, clears the test doubles' shared
// state, starts MAPI, creates the profile and logs on; TearDown undoes this in the order the
// dependencies demand. Cases then call Message to store and open a message.
class MailStoreTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // An optional keeps an unset variable apart from an empty one, so TearDown can unset what
        // was not there before.
        if (const char* old = std::getenv("KR_LIBRARY_PATH")) oldPath_ = old;
        if (const char* old = std::getenv("KR_SYSTEM_DIR")) oldSystem_ = old;
        // The mail libraries are the system's.
        ::setenv("KR_LIBRARY_PATH", BesideTests("platform-mail").c_str(), 1);
        ::setenv("KR_SYSTEM_DIR", BesideTests("platform-mail").c_str(), 1);
        // Scripted failures, the RTF journal and the IMAP cache live outside the fixture object,
        // so whatever an earlier case left in them would otherwise show up in this one.
        mail::ClearScriptedFailures();
        mail::ClearRtfJournal();
        outlook::testing::ClearImapCache();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup store;
        store.displayName = u"Mailbox";
        store.provider = mail::kPrivateMailboxProvider;
        store.isDefault = true;
        ASSERT_EQ(mail::CreateProfile(kProfile, {store}, true), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session_), S_OK);
        // The global points into this fixture, so it must not outlive the fixture; TearDown resets
        // it.
        gKrMapi = &krMapi_;
        level_ = gGlobals.m_versionLevel;
    }
    void TearDown() override
    {
        gKrMapi = nullptr;
        gGlobals.m_versionLevel = level_;
        // The session is a MAPI object and has to be released before MAPIUninitialize.
        session_ = nullptr;
        MAPIUninitialize();
        if (oldPath_)
            ::setenv("KR_LIBRARY_PATH", oldPath_->c_str(), 1);
        else
            ::unsetenv("KR_LIBRARY_PATH");
        if (oldSystem_)
            ::setenv("KR_SYSTEM_DIR", oldSystem_->c_str(), 1);
        else
            ::unsetenv("KR_SYSTEM_DIR");
        PlatformRootTest::TearDown();
    }

    // Sets the store's mask first, then adds the message to the Inbox and opens it, so the message
    // is opened under the mask under test. The mask belongs to the store and stays until the next
    // call. A caller that wants to read the stored message back passes id.
    ComPtr<IMessage> Message(ULONG mask, const PropertyRow& row = {}, std::string* id = nullptr,
                             const std::vector<PropertyRow>& attachments = {})
    {
        EXPECT_EQ(mail::SetStoreSupportMask(kProfile, 0, mask), S_OK);
        std::string entryId;
        EXPECT_EQ(
            mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"), {row, attachments, {}}, &entryId),
            S_OK);
        if (id) *id = entryId;
        return Open(entryId);
    }
    // Taken by value because OpenEntry wants a non-const entry id. A failed open is recorded as a
    // test failure and execution goes on.
    ComPtr<IMessage> Open(std::string entryId)
    {
        ComPtr<IMessage> message;
        ULONG type = 0;
        // MAPI_BEST_ACCESS asks for the highest access the store grants, which the body writers
        // need to change the message.
        EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(entryId.size()), reinterpret_cast<LPENTRYID>(entryId.data()),
                                      &IID_IMessage, MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message)),
                  S_OK);
        return message;
    }

    ComPtr<IMAPISession> session_;
    KrMapi krMapi_;
    int level_ = 9;
    std::optional<std::string> oldPath_;
    std::optional<std::string> oldSystem_;
};

}  // namespace outlook::testing
