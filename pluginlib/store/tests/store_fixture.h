// Fixture of the client-store tests: the object-layer fixture (fresh platform root, COM, captured
// logs), a library with a key store under the root, a store over a db1.dat there, identities made
// offline from a toy district, and direct access to the database file.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "../../tosk/tests/tosk_fixture.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskIdentity.h"
#include "tn/time.h"

namespace storetest {

// A person who answers every password request with one password (empty: cancels), counts the
// requests and declines everything else.
class PasswordUser : public KrUser {
public:
    explicit PasswordUser(std::u16string password) : password_(std::move(password)) {}
    int asked = 0;
    std::u16string PickPassword(const std::u16string&) override
    {
        ++asked;
        return password_;
    }
    void SetParentHwnd(HWND) override {}
    void SetCaption(const std::u16string&) override {}
    HWND ParentHwnd() override { return nullptr; }
    std::u16string IdentityDisplayText(const std::u16string&, const std::u16string&) override { return {}; }
    std::u16string Caption() override { return {}; }
    void NotifyNoPolicy() override {}
    void NotifyInvalidPolicy() override {}
    void NotifyPolicyResetFailed() override {}
    void NotifyInvalidUserIdentity() override {}
    void NotifyExistingUserIdentity() override {}
    void NotifyDeterminingDistrict() override {}
    void NotifyRetrievingKeys() override {}
    void NotifyNetworkConnectError() override {}
    std::u16string AttachmentInsecureText() override { return {}; }
    std::u16string AttachmentVersionTooAdvancedText() override { return {}; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override { return {}; }
    std::u16string DecryptionFailedText() override { return {}; }
    std::u16string InvalidSecureObjectText() override { return {}; }
    bool PickIdentityIndex(const KrStringList&, int& index) override
    {
        index = -1;
        return false;
    }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override { return false; }
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string&) override { return {}; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return {}; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return {}; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}

private:
    std::u16string password_;
};

class StoreTest : public tosktest::ToskTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::u16string UserFolder() const;
    std::u16string DbPath() const;
    std::string DbPathA() const;
    // A new store over db1.dat of the user folder.
    std::shared_ptr<KrStoredImpl> NewStore(bool protectedMode = false, const std::u16string& lowFolder = u"");
    // An identity of the address for the key period holding the time, in the district.
    std::shared_ptr<ToskIdentity> Identity(const std::string& address, int64_t unixTime,
                                           const std::string& district = "example.test#1");
    // Runs SQL on the file through a connection of its own; the first column of the first row.
    std::string Sql(const std::string& sql);

    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
};

}  // namespace storetest
