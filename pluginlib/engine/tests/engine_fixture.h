// Fixture of the engine tests: the object-layer fixture (fresh platform root, COM, captured logs),
// the process's shared library with a client policy, a real store over db1.dat under the root, a
// scripted person, and (for the tests that talk to key servers) the local district started once
// per test program.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../tosk/tests/tosk_fixture.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskReader.h"

namespace krdistrict {
class Server;
}

namespace enginetest {

// A person whose answers are queued by the test (an empty queue answers no, cancel) and who
// records every question and notice as one line.
class ScriptedUser : public KrUser {
public:
    std::vector<std::string> calls;
    std::deque<bool> confirms;  // ConfirmSelectedIdentity
    std::deque<bool> pendings;  // ConfirmPendingEnrollment
    std::deque<int> picks;      // PickIdentityIndex: -1 cancels
    std::deque<bool> retries;   // RetryKeyServer
    KrStringList pickedFrom;    // the last list shown
    std::vector<std::u16string> retryArguments;
    std::function<void()> onRetry;  // runs before each retry answer

    void SetParentHwnd(HWND) override {}
    void SetCaption(const std::u16string&) override {}
    HWND ParentHwnd() override { return nullptr; }
    std::u16string IdentityDisplayText(const std::u16string& account, const std::u16string& district) override
    {
        return u"<" + account + u"|" + district + u">";
    }
    std::u16string Caption() override { return {}; }
    void NotifyNoPolicy() override { calls.push_back("NotifyNoPolicy"); }
    void NotifyInvalidPolicy() override { calls.push_back("NotifyInvalidPolicy"); }
    void NotifyPolicyResetFailed() override { calls.push_back("NotifyPolicyResetFailed"); }
    void NotifyInvalidUserIdentity() override { calls.push_back("NotifyInvalidUserIdentity"); }
    void NotifyExistingUserIdentity() override { calls.push_back("NotifyExistingUserIdentity"); }
    void NotifyDeterminingDistrict() override { calls.push_back("NotifyDeterminingDistrict"); }
    void NotifyRetrievingKeys() override { calls.push_back("NotifyRetrievingKeys"); }
    void NotifyNetworkConnectError() override { calls.push_back("NotifyNetworkConnectError"); }
    std::u16string AttachmentInsecureText() override { return u"insecure"; }
    std::u16string AttachmentVersionTooAdvancedText() override { return u"too advanced"; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override { return u"refused"; }
    std::u16string DecryptionFailedText() override { return u"failed"; }
    std::u16string InvalidSecureObjectText() override { return u"invalid"; }
    bool PickIdentityIndex(const KrStringList& texts, int& index) override;
    bool ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district) override;
    bool RetryKeyServer(const std::u16string& account, const std::u16string& district,
                        const std::u16string& server) override;
    std::u16string AuthenticMessageText(const std::u16string& sender) override { return u"authentic:" + sender; }
    std::u16string FraudulentMessageText(const std::u16string& sender) override { return u"fraudulent:" + sender; }
    std::u16string UnverifiableMessageText(const std::u16string& sender) override { return u"unverifiable:" + sender; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}
    bool ConfirmSelectedIdentity(const std::u16string& address, const std::u16string& domain) override;
    std::u16string PickPassword(const std::u16string&) override { return {}; }
};

// A received message of a time (0: none) and senders, without bodies or attachments.
class ReceivedMessage : public KrReceivedMessage {
public:
    ReceivedMessage(uint64_t time, KrStringList senders) : time_(time), senders_(std::move(senders)) {}
    uint64_t ReceivedTime() override { return time_; }
    KrStringList SenderAddresses() override { return senders_; }
    std::string TextBody() override { return {}; }
    std::string HTMLBody() override { return {}; }
    uint32_t AttachmentCount() override { return 0; }
    std::shared_ptr<KrInputStream> AttachmentInputStream(uint32_t) override { return {}; }
    std::u16string AttachmentName(uint32_t) override { return {}; }
    uint32_t AttachmentId(uint32_t) override { return 0; }

private:
    uint64_t time_;
    KrStringList senders_;
};

// An input stream over the bytes (a memory stream, so bytes can be given back).
std::shared_ptr<KrInputStream> InputOf(const std::string& bytes);

// A chunk through one of the toolkit's writers, its output appended to `out`.
template <class Writer>
void WriteChunk(Writer& writer, const std::string& chunk, std::string& out)
{
    writer.WriteUpdate(reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<uint32_t>(chunk.size()));
    out.append(reinterpret_cast<const char*>(writer.Output()), writer.Produced());
}

// The writer's end, its last output appended to `out`.
template <class Writer>
void WriteEnd(Writer& writer, std::string& out)
{
    uint32_t length = 0;
    const unsigned char* last = writer.WriteFinal(&length);
    if (last) out.append(reinterpret_cast<const char*>(last), length);
}

class EngineTest : public tosktest::ToskTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::u16string UserFolder() const;
    std::string DbPath() const;
    // A new store over db1.dat of the user folder (a second one sees the same rows).
    std::shared_ptr<KrStoredImpl> NewStore();
    // An identity of the address for the key period holding the time, in the district, made
    // without any server.
    std::shared_ptr<ToskIdentity> ToyIdentity(const std::string& address, int64_t unixTime,
                                              const std::string& district = "example.test#1");
    // The sqlite3 tool's answer to SQL on db1.dat, one line per row, columns split by '|'.
    std::string Sql(const std::string& query) const;

    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
    std::shared_ptr<ScriptedUser> user;
};

// The local district serves open.test (keys without sign-in) and sign.test (keys after a browser
// sign-in as kSignUser with kSignPassword).
class DistrictEngineTest : public EngineTest {
protected:
    static constexpr char kSignUser[] = "sam@sign.test";
    static constexpr char kSignPassword[] = "s3cret-pass";

    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    static krdistrict::Server& Server();
    // Forces an answer on every key request of the district ("none" ends it).
    static void Force(const std::string& domain, const std::string& answer);
    // The requests the server answered since the last call, as "METHOD host path status".
    static std::vector<std::string> Requests();
    // Points the key server of a district at another loopback port, or (0) leaves its name to be
    // resolved, where it resolves nowhere; an empty domain routes everything to the district.
    static void RouteKeyServer(const std::string& domain, uint16_t port);
    // Plays the browser at a sign-in address: signs in and answers the token document.
    static std::string SignIn(const std::string& location, const std::string& user, const std::string& password);

    // A protected file of the content, written whole by the toolkit's file writer from
    // ann@open.test to tom@open.test and rita@open.test, in that order.
    std::string WriteFile(const std::string& content);
    // The same from `sender` to `recipients`, in that order, recording `fileName` (none when empty).
    std::string WriteFileFrom(const std::string& sender, const std::vector<std::string>& recipients,
                              const std::string& content, const std::string& fileName = "report.txt");
    // A file reader over the library's transport.
    std::shared_ptr<ToskFileReader> NewReader();
};

}  // namespace enginetest
