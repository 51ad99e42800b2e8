/*
 * Checks how identities, identity lists, the slate, keys and certificates behave against the
 * fixture's district. An identity starts out from an address alone and gains its encoding,
 * district name and start time when it is encoded. Encoding downloads the district parameters when
 * storage lacks them, so an earlier encode in a test decides what a later one finds there. The
 * tests share no identities, but those that count downloads read the captured log, which has to be
 * emptied before the step under test. The slate works on a list's handle and maps its own entries
 * back to slots of that list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "district_fixture.h"
#include "ibe/identity/idobj.h"
#include "platform/logging.h"
#include "pluginlib/ToskException.h"
#include "tn/idlist.h"
#include "tn/keyacq.h"
#include "tn/status.h"

namespace {

using tosktest::ToskDistrictTest;

class ToskIdentityTest : public ToskDistrictTest {
protected:
    // Counts the lines that begin with the trace heading. Calling rfind with position 0 can match
    // only at the very start, so a line that merely mentions the heading further on is not
    // counted.
    static int TraceDumps(const std::vector<std::string>& lines)
    {
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("5:[DownloadTrace]", 0) == 0; }));
    }
};

TEST_F(ToskIdentityTest, EncodeDownloadsMissingParametersAndDumpsTheTraceOnce)
{
    // Drops what was logged before this point, or the count of one dump below would include older
    // lines.
    platform::logging::TakeCaptured();
    // The capital letter is deliberate input: the common name is expected in lower case further
    // down.
    std::shared_ptr<ToskIdentity> ann = Person("Ann@open.test");
    EXPECT_EQ(ann->Encoding(), "");
    ann->Encode(lib->Transport());
    const std::vector<std::string> lines = Lines("KrPluginLib.ToskTransport");
    EXPECT_EQ(TraceDumps(lines), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "5:    Download Params"), lines.end());
    EXPECT_FALSE(ann->Encoding().empty());
    EXPECT_EQ(ann->CommonName(), "ann@open.test");
    EXPECT_EQ(ann->DistrictName(), "open.test#1");
    EXPECT_EQ(ToskIdentity::DistrictDomainName(ann->Handle()), "open.test");
    EXPECT_GT(ann->StartTime(), 0);
    EXPECT_LE(ann->StartTime(), std::time(nullptr));
    EXPECT_TRUE(storage->HasDistrictParams(nullptr));

    // The parameters are stored now: the next encoding downloads nothing.
    std::shared_ptr<ToskIdentity> bob = Person("bob@open.test");
    bob->Encode(lib->Transport());
    // Zero holds only because the lines of Ann's download were already taken by the first call and
    // are not handed out again.
    EXPECT_EQ(TraceDumps(Lines("KrPluginLib.ToskTransport")), 0);
    EXPECT_NE(bob->Encoding(), ann->Encoding());

    // An encoding read back is the same identity.
    std::shared_ptr<ToskIdentity> decoded = lib->NewIdentityFromEncoding(ann->Encoding());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->Encoding(), ann->Encoding());
    EXPECT_EQ(decoded->CommonName(), "ann@open.test");
    EXPECT_EQ(decoded->DistrictName(), "open.test#1");
    EXPECT_EQ(decoded->StartTime(), ann->StartTime());
}

TEST_F(ToskIdentityTest, LongEncodingsTakeASecondCallWithTheSignerFlags)
{
    // 160 letters and the 10 characters of the domain part make 170, so the address alone exceeds
    // the 128 bytes that the size check below uses as its limit.
    const std::string longAddress = std::string(160, 'x') + "@open.test";
    for (bool forEncryption : {false, true}) {
        for (const std::string& address : {std::string("short@open.test"), longAddress}) {
            std::shared_ptr<ToskIdentity> id = Person(address);
            if (forEncryption)
                id->EncodeForEncryption(lib->Transport());
            else
                id->Encode(lib->Transport());
            const bool isLong = address == longAddress;
            EXPECT_EQ(id->Encoding().size() > 128, isLong) << address;
            // The flags of the call that made the held encoding: the recipient form only when one
            // call of EncodeForEncryption sufficed.
            const bool recipientForm = forEncryption && !isLong;
            // Of the four combinations only the short address encoded for encryption ends with
            // flag 0. The long one encoded for encryption carries the determine flag, just as both
            // results of Encode do.
            EXPECT_EQ(id->Handle()->encodingFlag, recipientForm ? 0u : TN_IDENTITY_ENCODING_DETERMINE_FLAG)
                << address << " " << forEncryption;
        }
    }
}

// The name can be set a single time, even when the second value equals the first.
TEST_F(ToskIdentityTest, DistrictNameIsSetOnce)
{
    std::shared_ptr<ToskIdentity> id = Person("ann@open.test");
    id->SetDistrictName("open.test#1");
    EXPECT_EQ(id->DistrictName(), "open.test#1");
    try {
        id->SetDistrictName("open.test#1");
        // FAIL records the failure and returns from the test, so the handlers below do not swallow
        // it.
        FAIL() << "no exception";
    } catch (const ToskException&) {
        // This handler has to come before the general one, which would accept a toolkit failure as
        // the expected call-order error if the type derives from std::exception.
        FAIL() << "a toolkit exception";
    } catch (const std::exception&) {
    }
    // A name the toolkit refuses is a toolkit failure.
    EXPECT_THROW(Person("bob@open.test")->SetDistrictName("no serial"), ToskException);
}

TEST_F(ToskIdentityTest, BadEncodingGivesNoIdentityAndNoException)
{
    // The explicit length 5 keeps the final zero byte, at which a string built from the bare
    // literal would stop.
    for (const std::string& bytes : {std::string(), std::string("\x30\x03\x02\x01\x00", 5), std::string(40, '\xff')}) {
        std::shared_ptr<ToskIdentity> id;
        EXPECT_NO_THROW(id = lib->NewIdentityFromEncoding(bytes));
        EXPECT_EQ(id, nullptr);
    }
}

TEST_F(ToskIdentityTest, EmptyListCountsOneSlotThatHoldsNone)
{
    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    // A count of 1 does not mean that an identity is present, so code that walks a list by its
    // count has to check the slots for null.
    EXPECT_EQ(ToskIdentityList::Count(list->Handle()), 1u);
    EXPECT_EQ(ToskIdentityList::Identity(list->Handle(), 0), nullptr);
}

TEST_F(ToskIdentityTest, SlateSortsByCommonNameAndKeepsEmptySlots)
{
    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    std::vector<std::string> encodings;
    for (const char* address : {"carol@open.test", "dave@open.test", "alice@open.test", "bob@open.test"}) {
        std::shared_ptr<ToskIdentity> id = Person(address);
        id->EncodeForEncryption(lib->Transport());
        list->Add(id);
    }
    // Bob drops out of the list: sorted, his slot is an empty one among occupied ones.
    ASSERT_EQ(TnSetEntryStatusInIdentityList(list->Handle(), 3, TN_ID_LIST_INACTIVE), 0);

    ToskIdentitySlate slate;
    slate.SetIdentityList(list->Handle());
    const std::vector<TnIdentityObject*>& entries = slate.Identities();
    ASSERT_EQ(entries.size(), 4u);
    std::vector<std::string> names;
    int empty = -1;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) {
            empty = static_cast<int>(i);
            EXPECT_EQ(slate.EncodingAt(i), "");
            continue;
        }
        names.push_back(ToskIdentity::CommonNameFromIdentityObject(entries[i]));
        EXPECT_FALSE(slate.EncodingAt(i).empty());
    }
    // Sorted, the order is alice, bob, carol, dave, so Bob's emptied slot is 1 and the remaining
    // names close up around it.
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(names, (std::vector<std::string>{"alice@open.test", "carol@open.test", "dave@open.test"}));
    // One past the last entry answers empty, the same as an empty slot does.
    EXPECT_EQ(slate.EncodingAt(static_cast<uint32_t>(entries.size())), "");

    // The chosen entry maps back to its slot in the (sorted) list.
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        slate.SetChosen(i);
        EXPECT_EQ(slate.ChosenListIndex(), i);
        EXPECT_EQ(ToskIdentityList::Identity(list->Handle(), slate.ChosenListIndex()), entries[i]);
        EXPECT_EQ(slate.ChosenEncoding(), slate.EncodingAt(i));
    }
}

TEST_F(ToskIdentityTest, KeysAndCertificatesNameTheirIdentity)
{
    Keys keys = Download("ann@open.test", true);
    EXPECT_EQ(keys.decrypting->IdentityCommonName(), "ann@open.test");
    EXPECT_EQ(keys.decrypting->IdentityDistrictName(), "open.test#1");
    // Compares pointers: asking twice has to give the same object, not two equal ones.
    EXPECT_EQ(keys.decrypting->Identity(), keys.decrypting->Identity());
    EXPECT_EQ(keys.cert->SubjectCommonName(), "ann@open.test");
    EXPECT_EQ(keys.cert->DistrictName(), "open.test#1");
    ASSERT_NE(keys.cert->Identity(), nullptr);
    EXPECT_EQ(keys.cert->Identity()->CommonName(), "ann@open.test");
    // Questions to objects that hold nothing answer empty.
    std::shared_ptr<ToskKey> empty = lib->NewKey();
    EXPECT_EQ(empty->IdentityEncoding(), "");
    EXPECT_EQ(empty->Identity(), nullptr);
    EXPECT_EQ(empty->IdentityCommonName(), "");
    std::shared_ptr<ToskCert> blank = lib->NewCert();
    EXPECT_EQ(blank->IdentityEncoding(), "");
    EXPECT_EQ(blank->SubjectCommonName(), "");
    EXPECT_EQ(blank->DistrictName(), "");
}

TEST_F(ToskIdentityTest, SignInRedirectIsReadFromTheIdentity)
{
    std::shared_ptr<ToskTransport> transport = lib->NewTransport(nullptr, 0, 2);
    std::shared_ptr<ToskIdentity> ann = Person("ann@sign.test");
    EXPECT_EQ(ann->AuthRedirectUrl(), "");
    std::shared_ptr<ToskKey> key = lib->NewKey();
    // The asynchronous status is the expected outcome. This call is what puts the redirect on the
    // identity, which had none just before.
    EXPECT_EQ(TnObtainPrivateKeysAndCert(ann->Handle(), nullptr, 0, nullptr, nullptr, transport->Handle(), nullptr,
                                         nullptr, key->Handle()),
              TN_ERROR_ASYNC_DOWNLOAD);
    EXPECT_EQ(ann->AuthRedirectUrl().rfind("https://keys.sign.test/", 0), 0u) << ann->AuthRedirectUrl();
}

TEST_F(ToskIdentityTest, StoredDistrictIsSettledFromStorageAloneWhateverTheEncodingsLength)
{
    // Fills the storage first, since the calls below get only the storage handle and no transport
    // to download with.
    Person("ann@open.test")->Encode(lib->Transport());
    ASSERT_TRUE(storage->HasDistrictParams(nullptr));
    // An address long enough for an encoding past the 128-byte scratch buffer is no failure.
    for (const std::string& address : {std::string("carl@open.test"), std::string(160, 'y') + "@open.test"}) {
        std::shared_ptr<ToskIdentity> id = Person(address);
        EXPECT_EQ(StatusOf([&] { id->EncodeIdentityFromStorageWithLocalDistrict(storage->Handle()); }), 0) << address;
        EXPECT_EQ(id->DistrictName(), "open.test#1") << address;
    }
}

}  // namespace
