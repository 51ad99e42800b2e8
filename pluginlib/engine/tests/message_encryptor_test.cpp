// The message encryptor against the local district: alice sends to bob and carol in a district
// that wants the browser sign-in; the result message is read back by each recipient. Then the
// version each district reads, the sender's and the recipients' failures, and calls out of order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "crypt_fixture.h"
#include "pluginlib/KrMessageEncryptor.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "pluginlib/ToskWriter.h"
#include "server.h"
#include "tn/status.h"

namespace enginetest {
namespace {

// The tests share one result message through this fixture, while store, user and lib come from the
// base. An encryptor holds the message by shared pointer, so a test can read what was written once
// EncryptionResult has returned.
class MessageEncryptorTest : public CryptEngineTest {
protected:
    // The message member is read at the moment of the call. A test that wants a fresh message has
    // to replace the member first and build the encryptor afterwards, as the looping tests below
    // do.
    std::shared_ptr<KrMessageEncryptorImpl> NewEncryptor()
    {
        auto encryptor = std::make_shared<KrMessageEncryptorImpl>(store, user);
        encryptor->SetArchivedMessage(message);
        return encryptor;
    }

    // The sender set, or the sender exception's type and fields.
    template <class E>
    E SenderFailure(const std::u16string& sender)
    {
        // A fresh encryptor per call keeps a failed sender from leaving state behind in the
        // encryptor the test goes on to use.
        auto encryptor = NewEncryptor();
        std::u16string district = u"untouched";
        try {
            encryptor->SetSender(sender, district);
        } catch (const E& e) {
            // The handler also takes classes derived from E, and the return copies only the E
            // part. The check is therefore "E or something more specific", not an exact type
            // match.
            return e;
        } catch (...) {
            ADD_FAILURE() << "another exception for " << KrBase::UTF8StringFromW(sender);
            // ADD_FAILURE records the failure but does not stop the test, so a default E goes back
            // and the caller's field checks still run. E must be default constructible and
            // copyable.
            return E{};
        }
        ADD_FAILURE() << "no exception for " << KrBase::UTF8StringFromW(sender);
        return E{};
    }

    std::shared_ptr<MemoryMessage> message = std::make_shared<MemoryMessage>();
};

// A parameter source that reports a version the districts cannot.
class FixedVersionEncryptor : public KrMessageEncryptorImpl {
public:
    FixedVersionEncryptor(const std::shared_ptr<KrStored>& store, const std::shared_ptr<KrUser>& user, uint32_t version)
        : KrMessageEncryptorImpl(store, user), version_(version)
    {
    }

protected:
    uint32_t SupportedVersionOf(ToskQLNWriter& writer) override
    {
        // The base is still asked, so its query runs as usual; only its answer is dropped in
        // favour of the fixed one.
        KrMessageEncryptorImpl::SupportedVersionOf(writer);
        return version_;
    }

private:
    uint32_t version_;
};

TEST_F(MessageEncryptorTest, AliceSendsToBobAndCarol)
{
    // This encryptor is built before anyone is enrolled and is used only after the enrolment
    // below. The redirect in between is provoked on a separate encryptor made by SenderFailure.
    std::shared_ptr<KrMessageEncryptorImpl> encryptor = NewEncryptor();
    encryptor->SetParentHwnd(nullptr);
    std::u16string district;
    // Before her sign-in alice cannot sign: the exception says where to sign in.
    auto redirect = SenderFailure<KrMessageEncryptor::InvalidSenderExceptionRedirectFromKeyServer>(u"alice@mail.test");
    EXPECT_EQ(redirect.sender, u"alice@mail.test");
    EXPECT_EQ(redirect.district, u"mail.test#1");
    EXPECT_EQ(redirect.server, u"Unknown url");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The id that follows in the address is left unchecked.
    EXPECT_EQ(KrBase::UTF8StringFromW(redirect.redirectUrl).rfind("https://keys.mail.test/v1/auth?id=", 0), 0u);
    // The order matters: the redirect above needs alice without her sign-in, while the SetSender
    // below has to succeed for the same address. Bob and carol are enrolled here too, as each
    // reads the result later.
    for (const char16_t* who : {u"alice@mail.test", u"bob@mail.test", u"carol@mail.test"}) Enrol(who);

    encryptor->SetSender(u"  alice@mail.test.", district);
    EXPECT_EQ(district, u"mail.test#1");
    encryptor->SetToRecipients({u"bob@mail.test", u"carol@mail.test"});
    // Carol is in both lists and alice is sender as well as Cc. That makes five mentions of three
    // people, which the recipient check below expects to collapse to three identities while To and
    // Cc keep their entries in the given order.
    encryptor->SetCcRecipients({u"carol@mail.test", u"alice@mail.test"});
    EXPECT_FALSE(encryptor->RecipientParametersLoaded());
    encryptor->LoadRecipientParameters();
    EXPECT_TRUE(encryptor->RecipientParametersLoaded());
    // A second load must be harmless: it may neither throw nor add the recipients again, which the
    // list of three identities read back would show.
    encryptor->LoadRecipientParameters();
    encryptor->SetSubject(u"Quarterly figures \u00e9t\u00e9");
    // A body and an attachment each far larger than one 3000-byte pull of the output.
    std::u16string body = u"<p>Figures attached \u20ac.</p>";
    // The index modulo 26 cycles through a to z, so lost or reordered text shows up in the
    // comparison with the body read back.
    for (int i = 0; i < 2000; ++i) body += static_cast<char16_t>(u'a' + i % 26);
    // The code page given here only describes where the text came from. The page is written as
    // utf-8, and 1252 comes back as the original charset windows-1252.
    encryptor->EncryptBody(body, u"text/html", 1252);
    const std::string figures = Pattern(20000);
    encryptor->EncryptAttachment(InputOf(figures), u"q1.csv");
    // A null stream is skipped without an exception and its name does not appear in the page. The
    // empty stream on the next line is different: it is kept as an attachment of zero bytes. Hence
    // two attachments are read back from three calls.
    encryptor->EncryptAttachment(nullptr, u"missing.txt");
    encryptor->EncryptAttachment(InputOf(""), u"empty.txt");
    EXPECT_EQ(encryptor->EncryptionResult(), 1);

    // Body, q1.csv and empty.txt travel inside one page, so the message gets a single attachment.
    // The check has to be fatal because front() on an empty vector is undefined.
    ASSERT_EQ(message->attachments.size(), 1u);
    const MemoryMessage::Attachment& page = *message->attachments.front();
    EXPECT_EQ(MemoryMessage::NameOf(page), u"message_qln.html");
    EXPECT_EQ(MemoryMessage::IdOf(page), 0u);
    EXPECT_EQ(message->version, 3);
    EXPECT_EQ(message->format, "text/html");
    EXPECT_EQ(message->originalFormat, "text/html");
    // 65001 is the UTF-8 code page. The message reports it for both values, although the body was
    // handed over as 1252; the original charset survives only inside the page.
    EXPECT_EQ(message->codePage, 65001u);
    EXPECT_EQ(message->originalCodePage, 65001u);
    const std::string bytes = MemoryMessage::Contents(page);
    // More than 9000 bytes cannot come from three pulls of 3000, so the output must have been
    // collected over at least four.
    ASSERT_GT(bytes.size(), 3 * 3000u);

    for (const char* who : {"bob@mail.test", "carol@mail.test"}) {
        SCOPED_TRACE(who);
        const PageContent read = ReadPage(bytes, who);
        EXPECT_EQ(read.subject, KrBase::UTF8StringFromW(u"Quarterly figures \u00e9t\u00e9"));
        EXPECT_EQ(read.body, KrBase::UTF8StringFromW(body));
        EXPECT_EQ(read.contentType, "text/html");
        EXPECT_EQ(read.charset, "utf-8");
        EXPECT_EQ(read.originalCharset, "windows-1252");
        EXPECT_EQ(read.signer, "alice@mail.test");
        // One identity per distinct address, the sender first and once.
        EXPECT_EQ(read.recipients, (std::vector<std::string>{"alice@mail.test", "bob@mail.test", "carol@mail.test"}));
        EXPECT_EQ(read.to, (std::vector<std::string>{"bob@mail.test", "carol@mail.test"}));
        EXPECT_EQ(read.cc, (std::vector<std::string>{"carol@mail.test", "alice@mail.test"}));
        ASSERT_EQ(read.attachments.size(), 2u);
        EXPECT_EQ(read.attachments[0].first, "q1.csv");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
        EXPECT_TRUE(read.attachments[0].second == figures);
        EXPECT_EQ(read.attachments[1].first, "empty.txt");
        EXPECT_EQ(read.attachments[1].second, "");
        // The overlay body carries the same body as secure-mail armour in the policy's HTML
        // template.
        std::string contentType;
        EXPECT_EQ(ReadArmour(message->body, who, &contentType), KrBase::UTF8StringFromW(body));
        EXPECT_EQ(contentType, "text/html");
    }
    EXPECT_EQ(message->body.find("<html>"), 0u);
}

TEST_F(MessageEncryptorTest, EmptyListsGiveTheSenderAlone)
{
    std::shared_ptr<KrMessageEncryptorImpl> encryptor = NewEncryptor();
    std::u16string district;
    encryptor->SetSender(u"ann@open.test", district);
    // Neither recipient setter has been called, and loading must still succeed with the sender as
    // the only identity, so that she can open her own message.
    encryptor->LoadRecipientParameters();
    encryptor->SetSubject(u"note to self");
    encryptor->EncryptBody(u"remember", u"text/plain", 4242);
    EXPECT_EQ(encryptor->EncryptionResult(), 1);
    ASSERT_EQ(message->attachments.size(), 1u);
    const PageContent read = ReadPage(MemoryMessage::Contents(*message->attachments.front()), "ann@open.test");
    EXPECT_EQ(read.recipients, std::vector<std::string>{"ann@open.test"});
    EXPECT_TRUE(read.to.empty());
    EXPECT_TRUE(read.cc.empty());
    EXPECT_EQ(read.body, "remember");
    // A code page without a charset name.
    EXPECT_EQ(read.originalCharset, "iso-8859-1");
}

TEST_F(MessageEncryptorTest, VersionTheRecipientsRead)
{
    struct Case {
        const char* what;
        const char16_t* recipient;
        int fixed;    // -1: as the districts say
        int version;  // written; 0: VersionNotSupportedExceptionForRecipient
    } cases[] = {
        {"version 3 district", u"rita@open.test", -1, 3},
        {"version 2 district", u"rita@two.test", -1, 2},
        {"one district of the oldest pages", u"rita@one.test", -1, 0},
        {"a parameter source that says 0", u"rita@two.test", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        message = std::make_shared<MemoryMessage>();
        // A negative value picks the plain encryptor and lets the districts decide; 0 or more is
        // what the overriding class will report.
        std::shared_ptr<KrMessageEncryptorImpl> encryptor =
            c.fixed < 0 ? std::make_shared<KrMessageEncryptorImpl>(store, user)
                        : std::make_shared<FixedVersionEncryptor>(store, user, static_cast<uint32_t>(c.fixed));
        encryptor->SetArchivedMessage(message);
        std::u16string district;
        encryptor->SetSender(u"ann@open.test", district);
        encryptor->SetToRecipients({c.recipient});
        if (c.version == 0) {
            // The failed load leaves no writer behind, so the body call that follows is refused
            // with the general exception rather than this one.
            EXPECT_THROW(encryptor->LoadRecipientParameters(),
                         KrMessageEncryptor::VersionNotSupportedExceptionForRecipient);
            EXPECT_FALSE(encryptor->RecipientParametersLoaded());
            EXPECT_THROW(encryptor->EncryptBody(u"x", u"text/plain", 1252), KrEncryptException);
            continue;
        }
        encryptor->LoadRecipientParameters();
        encryptor->SetSubject(u"s");
        encryptor->EncryptBody(u"versioned", u"text/plain", 1252);
        ASSERT_EQ(encryptor->EncryptionResult(), 1);
        EXPECT_EQ(message->version, c.version);
        EXPECT_EQ(ReadPage(MemoryMessage::Contents(*message->attachments.front()), "ann@open.test").body, "versioned");
    }
}

TEST_F(MessageEncryptorTest, SenderFailures)
{
    // Blanks and dots around the address go, and the trimmed address is what is kept.
    auto bad = SenderFailure<KrMessageEncryptor::InvalidSenderExceptionBadAddress>(u" . @ .");
    // A bad address is reported exactly as it was passed in, blanks and dots included, whereas the
    // failures further down report the trimmed form.
    EXPECT_EQ(bad.sender, u" . @ .");
    bad = SenderFailure<KrMessageEncryptor::InvalidSenderExceptionBadAddress>(u"no address here");
    EXPECT_EQ(bad.sender, u"no address here");

    // A district that cannot be found: its parameter server does not answer.
    setenv(
        "KR_INET_CONNECT_TO",
        (Server().ConnectTo() + ",params.nowhere.invalid:443=127.0.0.1:1,params.district.orvanta.com:443=127.0.0.1:1")
            .c_str(),
        1);
    // Port 1 on the loopback address stands in for a server that does not answer. The override
    // must be in place before this call, since the lookup happens inside SetSender.
    auto unknown = SenderFailure<KrMessageEncryptor::InvalidSenderExceptionNoResponseFromParameterServer>(
        u" zed@nowhere.invalid.");
    EXPECT_EQ(unknown.sender, u"zed@nowhere.invalid");
    EXPECT_EQ(unknown.server, u"Unknown url");
    RouteKeyServer("", 0);

    // The key server down, refusing, or wanting the browser sign-in.
    RouteKeyServer("two.test", 1);
    auto down = SenderFailure<KrMessageEncryptor::InvalidSenderExceptionNoResponseFromKeyServer>(u"ann@two.test.");
    EXPECT_EQ(down.sender, u"ann@two.test");
    EXPECT_EQ(down.district, u"two.test#1");
    EXPECT_EQ(down.server, u"Unknown url");
    RouteKeyServer("", 0);
    Force("two.test", "304");
    auto refused = SenderFailure<KrMessageEncryptor::InvalidSenderExceptionNoPermissionFromKeyServer>(u"ann@two.test");
    // A forced answer stays in effect until it is set to "none". Left in place, it would also
    // decide later key requests to two.test.
    Force("two.test", "none");
    EXPECT_EQ(refused.sender, u"ann@two.test");
    EXPECT_EQ(refused.district, u"two.test#1");
    EXPECT_EQ(refused.server, u"Unknown url");
    auto signIn = SenderFailure<KrMessageEncryptor::InvalidSenderExceptionRedirectFromKeyServer>(u"sam@sign.test");
    EXPECT_EQ(signIn.district, u"sign.test#1");
    EXPECT_FALSE(signIn.redirectUrl.empty());
    // Each is also an invalid sender.
    try {
        // SetSender needs an lvalue for the district. Dereferencing the temporary pointer gives
        // one that lives until the end of the full expression, and its value is not needed here.
        NewEncryptor()->SetSender(u"sam@sign.test", *std::make_unique<std::u16string>());
        ADD_FAILURE();
    } catch (const KrMessageEncryptor::InvalidSenderException& e) {
        EXPECT_EQ(e.sender, u"sam@sign.test");
    }
}

TEST_F(MessageEncryptorTest, RecipientFailures)
{
    // The sender is set first and must succeed, so that whatever check then sees comes from the
    // recipient alone. After the failure the encryptor must still report its parameters as not
    // loaded.
    auto load = [&](const std::u16string& recipient, const std::function<void(KrMessageEncryptorImpl&)>& check) {
        std::shared_ptr<KrMessageEncryptorImpl> encryptor = NewEncryptor();
        std::u16string district;
        encryptor->SetSender(u"ann@open.test", district);
        encryptor->SetToRecipients({recipient});
        check(*encryptor);
        EXPECT_FALSE(encryptor->RecipientParametersLoaded());
    };
    // A recipient district whose parameter server cannot be reached.
    setenv("KR_INET_CONNECT_TO", (Server().ConnectTo() + ",params.nowhere.invalid:443=127.0.0.1:1").c_str(), 1);
    load(u"zed@nowhere.invalid", [](KrMessageEncryptorImpl& e) {
        try {
            e.LoadRecipientParameters();
            ADD_FAILURE();
        } catch (const KrMessageEncryptor::NoNetworkExceptionForRecipientParameters& x) {
            // Either exception is accepted for an unreachable server; both must name the
            // recipient, and the second must name the server as well.
            EXPECT_FALSE(x.recipient.empty());
        } catch (const KrMessageEncryptor::NoServerResponseExceptionForRecipientParameters& x) {
            EXPECT_FALSE(x.recipient.empty());
            EXPECT_FALSE(x.server.empty());
        }
    });
    RouteKeyServer("", 0);
    // An address the toolkit cannot take.
    load(u"not an address", [](KrMessageEncryptorImpl& e) {
        // SetToRecipients accepts the malformed address without complaint; it is only refused when
        // the parameters are loaded.
        EXPECT_THROW(e.LoadRecipientParameters(), KrMessageEncryptor::GenericExceptionForRecipientParameters);
    });
    // Without a sender nothing can be loaded.
    auto encryptor = NewEncryptor();
    encryptor->SetToRecipients({u"rita@open.test"});
    EXPECT_THROW(encryptor->LoadRecipientParameters(), KrMessageEncryptor::GenericExceptionForRecipientParameters);
}

TEST_F(MessageEncryptorTest, CallsOutOfOrder)
{
    std::shared_ptr<KrMessageEncryptorImpl> encryptor = NewEncryptor();
    // The writer comes into being with LoadRecipientParameters, so these four calls have nothing
    // to work on yet. Their failures must not spoil the encryptor: the same object is given a
    // sender and loaded just below.
    EXPECT_THROW(encryptor->SetSubject(u"before the writer"), KrEncryptException);
    EXPECT_THROW(encryptor->EncryptBody(u"x", u"text/plain", 1252), KrEncryptException);
    EXPECT_THROW(encryptor->EncryptAttachment(InputOf("x"), u"x.txt"), KrEncryptException);
    EXPECT_THROW(encryptor->EncryptionResult(), KrEncryptException);
    std::u16string district;
    encryptor->SetSender(u"ann@open.test", district);
    encryptor->SetToRecipients({u"rita@open.test"});
    encryptor->LoadRecipientParameters();
    // Loading alone is not enough: attachments and the result both need the body to have been
    // encrypted first.
    EXPECT_THROW(encryptor->EncryptAttachment(InputOf("x"), u"x.txt"), KrEncryptException);
    EXPECT_THROW(encryptor->EncryptionResult(), KrEncryptException);
    EXPECT_TRUE(message->attachments.empty());
    // Without a result message there is nowhere to write.
    encryptor->SetArchivedMessage(nullptr);
    // The missing message is not noticed here; the body is accepted, and only asking for the
    // result throws.
    encryptor->EncryptBody(u"x", u"text/plain", 1252);
    EXPECT_THROW(encryptor->EncryptionResult(), KrEncryptException);
}

TEST_F(MessageEncryptorTest, BrandInformation)
{
    std::shared_ptr<KrMessageEncryptorImpl> encryptor = NewEncryptor();
    // The starting values differ from anything a policy supplies, which makes an overwritten
    // argument visible. The charset is set to utf-8 even when the call returns false.
    std::string brand = "b", locale = "l", charset = "c";
    // The test policy names no brand.
    EXPECT_FALSE(encryptor->GetBrandInfoFromPolicy(brand, locale, charset));
    EXPECT_EQ(charset, "utf-8");
    // No policy at all.
    lib->SetPolicy(nullptr);
    // Put back to the marker so that the next check cannot pass on the utf-8 left by the previous
    // call.
    charset = "c";
    EXPECT_FALSE(encryptor->GetBrandInfoFromPolicy(brand, locale, charset));
    EXPECT_EQ(charset, "utf-8");
    // A policy with both.
    ASSERT_TRUE(
        lib->UpdatePolicy(lib->NewPolicy("<clientPolicy version=\"2\"><brand>Acme Mail</brand>"
                                         "<locale>de-DE</locale></clientPolicy>")));
    charset = "c";
    EXPECT_TRUE(encryptor->GetBrandInfoFromPolicy(brand, locale, charset));
    EXPECT_EQ(brand, "Acme Mail");
    EXPECT_EQ(locale, "de-DE");
    EXPECT_EQ(charset, "utf-8");
    encryptor->BrandCharset(charset);
    EXPECT_EQ(charset, "utf-8");
    // Without a writer there is nothing to read.
    EXPECT_FALSE(encryptor->GetBrandInfoFromQLN(brand, locale, charset));
}

// The sender's keys go between the body and the end: the end of input must sign, and what the key
// server then answers decides the outcome.
TEST_F(MessageEncryptorTest, SigningKeyRefusedAtTheEnd)
{
    // A refusal is the key request's own exception; any other failure is result 4. Either way
    // nothing is written.
    const struct {
        // The answer the key server is forced to give while the result is being produced.
        const char* answer;
        bool denied;
    } cases[] = {{"304", true}, {"broken:not-xml", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        message = std::make_shared<MemoryMessage>();
        std::shared_ptr<KrMessageEncryptorImpl> encryptor = NewEncryptor();
        std::u16string district;
        // The server still answers normally at this point, so sender, recipients and body all go
        // through; only the end of the input meets the forced answer.
        encryptor->SetSender(u"ann@two.test", district);
        encryptor->SetToRecipients({u"rita@two.test"});
        encryptor->LoadRecipientParameters();
        encryptor->SetSubject(u"s");
        encryptor->EncryptBody(u"body", u"text/plain", 1252);
        // With the stored keys and certificates gone, signing at the end has to ask the key server
        // again. Without both deletions the sender's stored keys could serve and the forced answer
        // would never be met.
        store->Storage()->DeleteAllKeysAndCerts();
        store->Storage()->DeleteAllCombinedSigningKeyAndCertEntries();
        Force("two.test", c.answer);
        // Stays 0 when EncryptionResult throws, which is why the denied case expects 0 below.
        int32_t result = 0;
        bool denied = false;
        try {
            result = encryptor->EncryptionResult();
        } catch (const KrMessageEncryptor::AuthorizationDeniedExceptionForKeyRequest& e) {
            denied = true;
            EXPECT_EQ(e.name, u"dummyName");
            EXPECT_FALSE(e.email.empty());
            EXPECT_FALSE(e.district.empty());
        }
        // Reset before the checks, so the next round's SetSender and load get normal answers
        // again.
        Force("two.test", "none");
        EXPECT_EQ(denied, c.denied);
        // For "304" the exception is caught, so denied is true and the result remains 0. For
        // "broken:not-xml" nothing is thrown and the call returns 4.
        EXPECT_EQ(result, c.denied ? 0 : 4);
        EXPECT_TRUE(message->attachments.empty());
        // A version of -1 shows that the fresh message was not touched; a successful run would
        // have set it to the page version, such as 2 or 3.
        EXPECT_EQ(message->version, -1);
    }
}

}  // namespace
}  // namespace enginetest
