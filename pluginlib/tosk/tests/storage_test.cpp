/*
 * Puts a key store through storing, locking, reading and deleting, with keys downloaded from the
 * local district. The password tests store keys first, lock the store with SetPassword and then
 * read through DecryptingKeys, which calls the store's collector when it needs the password. By
 * default the collector is ScriptedUser, whose queued answers and recorded prompts show when the
 * store asked and when its cached password was enough; some of the tests with threads put in a
 * function of their own. ResetPasswordEntered makes the next read ask again, unless the
 * PasswordCache registry value is set. The remaining tests cover deletion, tokens, district
 * parameters and a store that cannot be written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "district_fixture.h"
#include "platform/logging.h"
#include "pluginlib/ToskException.h"
#include "tn/status.h"

namespace {

using tosktest::ToskDistrictTest;

// Plays the user: answers prompts from a queue ("" cancels once it is empty) and records the
// previous text each prompt was given.
struct ScriptedUser {
    // An entry of "" cancels too, so a test can queue a cancelled prompt on purpose.
    std::deque<std::string> answers;
    // One entry per question, so the size tells how often the store asked. A first question has ""
    // here, a repeated one the text that was refused.
    std::vector<std::string> prompts;

    // Static because the store calls it as a plain function, with the pointer given to
    // SetCollectPassword; self must therefore be a ScriptedUser. The prompt is recorded before the
    // queue is looked at, so a cancelled question is counted as well.
    static std::string Collect(void* self, const std::string& previous)
    {
        auto* user = static_cast<ScriptedUser*>(self);
        user->prompts.push_back(previous);
        if (user->answers.empty()) return {};
        std::string answer = user->answers.front();
        user->answers.pop_front();
        return answer;
    }
};

// Runs work on a thread of its own and waits until it ends; a use of the store that waits for good
// stops the program, naming what never ended.
void OnAnotherThread(const char* what, const std::function<void()>& work)
{
    // Declared before the thread starts and destroyed after the join, so the watch spans the whole
    // of the work.
    tosktest::ReturnsInTime watch(what);
    std::thread(work).join();
}

class ToskStorageTest : public ToskDistrictTest {
protected:
    // The storage comes from the base fixture, so its SetUp runs before the collector is set. The
    // store is given the address of user, which is a member and so lasts for the whole test body.
    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        storage->SetCollectPassword(ScriptedUser::Collect, &user);
    }
    // Off means that the value is absent, not that it is 0. The setting lies in the user's
    // registry and stays until it is changed, so whoever depends on it has to set it either way.
    static void SetPasswordCache(bool on)
    {
        const std::u16string key = u"Software\\Orvanta\\KrManager";
        if (on)
            KrBase::SetUserRegistryDword(key, u"PasswordCache", 1);
        else
            KrBase::DeleteUserRegistryValue(key, u"PasswordCache");
    }
    // A district known by its qualified name alone, such as open.test#1.
    std::shared_ptr<ToskDistrict> District(const std::string& qualified)
    {
        std::shared_ptr<ToskDistrict> d = lib->NewDistrict();
        d->SetQualifiedName(qualified);
        return d;
    }
    std::multiset<std::string> DecryptingKeyOwners()
    {
        std::multiset<std::string> owners;
        for (const std::shared_ptr<ToskKey>& key : storage->DecryptingKeys(false))
            owners.insert(key->IdentityCommonName() + " " + key->IdentityDistrictName());
        return owners;
    }

    ScriptedUser user;
};

// The rows run in order on one store, and each starts from the password state the last one left.
// The password is pw up to the fifth row, where another store object changes it to new; the rows
// after that work with new.
TEST_F(ToskStorageTest, PasswordPromptsFollowTheCacheRules)
{
    Keys ann = Download("ann@open.test", false);
    storage->StoreKeysAndCert(ann.decrypting, nullptr, nullptr, ann.identity);
    ASSERT_TRUE(storage->SetPassword(u"", u"pw"));
    // Locking the store asks nobody. The new password does not count as entered either, which is
    // why the first row still gets a prompt.
    EXPECT_TRUE(user.prompts.empty());

    struct Row {
        const char* what;
        bool cacheSwitch;
        bool reset;
        bool suppress;
        const char16_t* changeElsewhere;  // the store's password changed by another process
        std::deque<std::string> answers;
        int status;
        std::vector<std::string> prompts;
    };
    // In the fifth row the cached pw no longer fits, and the user sees an empty previous text
    // rather than pw, since he did not type it for this question. The sixth resets like the third
    // but is not asked, because the switch lets the cache answer. The seventh queues new and must
    // leave it unused.
    const Row rows[] = {
        {"first request of a message asks", false, false, false, nullptr, {"pw"}, 0, {""}},
        {"second request is answered from the cache", false, false, false, nullptr, {}, 0, {}},
        {"after ResetPasswordEntered the user is asked again", false, true, false, nullptr, {"pw"}, 0, {""}},
        {"a wrong typed password is asked again with the rejected text",
         false,
         true,
         false,
         nullptr,
         {"bad", "pw"},
         0,
         {"", "bad"}},
        {"a wrong cached password asks with an empty previous text", false, false, false, u"new", {"new"}, 0, {""}},
        {"with the cache switch the cache answers without asking", true, true, false, nullptr, {}, 0, {}},
        {"suppression answers 602 and never prompts",
         false,
         true,
         true,
         nullptr,
         {"new"},
         TN_ERROR_PASSWORD_CALLBACK,
         {}},
        {"a cancelled prompt comes back as 603", false, true, false, nullptr, {""}, TN_ERROR_PASSWORD_CANCEL, {""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetPasswordCache(row.cacheSwitch);
        if (row.reset) storage->ResetPasswordEntered();
        if (row.changeElsewhere) {
            // A second store on the same folder stands for the other process. The first one is not
            // told, so its cached password goes stale.
            std::shared_ptr<ToskStorage> other = lib->NewStorage(StoreFolder());
            ASSERT_TRUE(other->SetPassword(u"pw", row.changeElsewhere));
        }
        // Assigning the queue also drops an answer that the row before left over.
        user.answers = row.answers;
        user.prompts.clear();
        size_t keys = 0;
        EXPECT_EQ(StatusOf([&] { keys = storage->DecryptingKeys(row.suppress).size(); }), row.status);
        // When the read fails the assignment to keys never happens, so it keeps its 0.
        EXPECT_EQ(keys, row.status == 0 ? 1u : 0u);
        EXPECT_EQ(user.prompts, row.prompts);
        // The suppression must be back at 0 after each row, also after the one where the
        // suppressed read ended in an error.
        EXPECT_EQ(storage->PromptSuppression(), 0);
    }
}

// Takes one store through no password, one, twö and none again, and reads a key of each kind, the
// certificate and a token after each change, so an entry left under an old password would show.
TEST_F(ToskStorageTest, SetChangeAndRemoveThePasswordKeepEveryEntryReadable)
{
    Keys ann = Download("ann@open.test", true);
    storage->StoreKeysAndCert(ann.decrypting, ann.signing, ann.cert, ann.identity);
    std::shared_ptr<ToskDistrict> open = District("open.test#1");
    storage->StoreToken("token-one", open);
    // The ASSERT inside leaves only the lambda, so the test goes on after it. The four kinds of
    // entry are read in a row, and the checks on prompts expect a single question for all of them.
    auto readAll = [&] {
        EXPECT_EQ(storage->DecryptingKeys(false).size(), 1u);
        EXPECT_NE(storage->SigningKey(ann.identity), nullptr);
        std::shared_ptr<ToskCert> cert = storage->SigningCert(ann.identity);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(cert->SubjectCommonName(), "ann@open.test");
        EXPECT_EQ(storage->TokensForDistrict(open), std::list<std::string>{"token-one"});
    };
    EXPECT_FALSE(storage->IsExtraPassword());

    ASSERT_TRUE(storage->SetPassword(u"", u"one"));
    EXPECT_TRUE(storage->IsExtraPassword());
    EXPECT_EQ(storage->Passkey(), "one");
    user.answers = {"one"};
    readAll();
    // prompts has not been cleared since the start, so this also shows that neither storing nor
    // SetPassword asked.
    EXPECT_EQ(user.prompts, std::vector<std::string>{""});

    ASSERT_TRUE(storage->SetPassword(u"one", u"twö"));
    // SetPassword takes UTF-16 and Passkey gives UTF-8: ö comes back as the two bytes C3 B6. The
    // prompt has to be answered in the same UTF-8 form.
    EXPECT_EQ(storage->Passkey(), "tw\xc3\xb6");
    storage->ResetPasswordEntered();
    user.prompts.clear();
    user.answers = {"tw\xc3\xb6"};
    readAll();
    EXPECT_EQ(user.prompts, std::vector<std::string>{""});

    // A change with the wrong current password is refused and changes nothing.
    EXPECT_EQ(StatusOf([&] { storage->SetPassword(u"wrong", u"three"); }), TN_ERROR_PASSWORD_CALLBACK);
    EXPECT_EQ(storage->Passkey(), "tw\xc3\xb6");

    // An empty new password takes the lock away. The current one is passed as empty too although
    // the store is locked with twö, and the call still succeeds, unlike the one with a wrong text
    // above.
    ASSERT_TRUE(storage->SetPassword(u"", u""));
    EXPECT_FALSE(storage->IsExtraPassword());
    EXPECT_EQ(storage->Passkey(), "");
    storage->ResetPasswordEntered();
    user.prompts.clear();
    // With nothing queued a prompt would be cancelled and the reads would fail, so they pass only
    // if the store asks nothing, even after the reset.
    user.answers.clear();
    readAll();
    EXPECT_TRUE(user.prompts.empty());
}

// A candidate that is refused leaves Passkey as it was, and one that is accepted becomes the
// cached password.
TEST_F(ToskStorageTest, IsCorrectPasswordKeepsTheCachedOneOnAWrongCandidate)
{
    Keys ann = Download("ann@open.test", false);
    storage->StoreKeysAndCert(ann.decrypting, nullptr, nullptr, ann.identity);
    ASSERT_TRUE(storage->SetPassword(u"", u"pw"));
    user.answers = {"pw"};
    ASSERT_EQ(storage->DecryptingKeys(false).size(), 1u);
    user.prompts.clear();

    EXPECT_FALSE(storage->IsCorrectPassword("wrong"));
    EXPECT_EQ(storage->Passkey(), "pw");
    EXPECT_TRUE(storage->IsCorrectPassword("pw"));
    EXPECT_EQ(storage->Passkey(), "pw");
    EXPECT_TRUE(user.prompts.empty());
    // The empty candidate is accepted although the store is locked with pw, and it replaces the
    // cached password, so Passkey is empty afterwards.
    EXPECT_TRUE(storage->IsCorrectPassword(""));
    EXPECT_EQ(storage->Passkey(), "");
}

// Two threads read a locked store's key, each asking for the password again every time, while a
// third gives the store new collection functions (as each store opened on the process's library
// does) and checks the right password: every read gets the key, and every check is right.
TEST_F(ToskStorageTest, PasswordsAskedOnSeveralThreadsWhileTheCollectorChangesAreWhole)
{
    Keys ann = Download("ann@open.test", false);
    storage->StoreKeysAndCert(ann.decrypting, nullptr, nullptr, ann.identity);
    ASSERT_TRUE(storage->SetPassword(u"", u"pw"));
    const std::string password = "pw";
    auto collector = [password](int n) {
        // A function with state of its own on the heap, which a replacement frees.
        return [password, padding = std::string(64 + n % 7, 'x')](void*, const std::string&) { return password; };
    };
    storage->SetCollectPassword(collector(0), nullptr);
    // Must match the number of reader threads started below: each counts it down when done, and
    // the loop that changes the collector watches it.
    std::atomic<int> reading{2};
    std::atomic<int> lost{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            for (int turn = 0; turn < 100; ++turn) {
                storage->ResetPasswordEntered();
                if (storage->DecryptingKeys(false).size() != 1) ++lost;
            }
            --reading;
        });
    }
    // Touched by this thread alone, so unlike lost it need not be atomic.
    int wrong = 0;
    // Runs at least 64 turns, even if the readers are done sooner, and then for as long as one is
    // reading; the upper bound ends the loop in any case. With a check every 32 turns, at least
    // turns 0 and 32 make one.
    for (int turn = 0; turn < 1000000 && (turn < 64 || reading > 0); ++turn) {
        storage->SetCollectPassword(collector(turn), nullptr);
        if (turn % 32 == 0 && !storage->IsCorrectPassword(password)) ++wrong;
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(storage->Passkey(), password);
}

// Two threads check candidates at once, one the right password and one a wrong one, while the
// right one is cached: each check answers for its own candidate, and the wrong one is never cached.
TEST_F(ToskStorageTest, CandidatesCheckedOnTwoThreadsAreEachAnsweredForThemselves)
{
    Keys ann = Download("ann@open.test", false);
    storage->StoreKeysAndCert(ann.decrypting, nullptr, nullptr, ann.identity);
    ASSERT_TRUE(storage->SetPassword(u"", u"pw"));
    // Marks the password as entered and caches it through the check, so the threads start with pw
    // in place and no prompt is needed.
    storage->MarkPasswordEntered();
    ASSERT_TRUE(storage->IsCorrectPassword("pw"));
    // Atomic because the threads count while they run; each one counts only wrong answers, so both
    // must stay 0.
    std::atomic<int> rightRefused{0}, wrongTaken{0};
    std::thread right([&] {
        for (int turn = 0; turn < 80; ++turn)
            if (!storage->IsCorrectPassword("pw")) ++rightRefused;
    });
    std::thread wrong([&] {
        for (int turn = 0; turn < 80; ++turn)
            if (storage->IsCorrectPassword("wrong")) ++wrongTaken;
    });
    right.join();
    wrong.join();
    EXPECT_EQ(rightRefused.load(), 0);
    EXPECT_EQ(wrongTaken.load(), 0);
    EXPECT_EQ(storage->Passkey(), "pw");
    EXPECT_TRUE(user.prompts.empty());
}

// A worker's question for the password is shown by the host's thread, which handles its messages
// while the person is asked; one of them decrypts through the same store. That decryption goes on
// while the question is open (its own question answered at once), and both read the key.
TEST_F(ToskStorageTest, ADecryptionOnAnotherThreadGoesOnWhileThePasswordIsAsked)
{
    Keys ann = Download("ann@open.test", false);
    storage->StoreKeysAndCert(ann.decrypting, nullptr, nullptr, ann.identity);
    ASSERT_TRUE(storage->SetPassword(u"", u"pw"));
    storage->ResetPasswordEntered();
    const std::thread::id worker = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    bool hostDone = false;
    bool doneWhileAsked = false;
    size_t hostKeys = 0;
    std::thread host;
    storage->SetCollectPassword(
        [&](void*, const std::string&) -> std::string {
            // The host's thread gets its answer at once, and so does the worker if it is asked
            // again, so only one host is started. The thread id is compared first, so the host's
            // thread never touches host while the worker assigns it.
            if (std::this_thread::get_id() != worker || host.joinable()) return "pw";
            host = std::thread([&] {
                const size_t keys = storage->DecryptingKeys(false).size();
                std::lock_guard<std::mutex> lock(mutex);
                hostKeys = keys;
                hostDone = true;
                changed.notify_all();
            });
            std::unique_lock<std::mutex> lock(mutex);
            // If the store kept the host out while it asks, hostDone would stay false and this
            // wait would give up after 30 seconds. The worker then answers, both reads can end,
            // and the test fails on doneWhileAsked instead of hanging.
            doneWhileAsked = changed.wait_for(lock, std::chrono::seconds(30), [&] { return hostDone; });
            return "pw";
        },
        nullptr);
    EXPECT_EQ(storage->DecryptingKeys(false).size(), 1u);
    // Joinable shows that the collector was called and started the host. After the join hostKeys
    // can be read without the mutex.
    ASSERT_TRUE(host.joinable());
    host.join();
    EXPECT_TRUE(doneWhileAsked) << "the host's decryption waited for the question to end";
    EXPECT_EQ(hostKeys, 1u);
}

// The password dialog shown for a decryption checks what was typed against the same store before
// it closes (a wrong text, then the right one), and a message its loop handles meanwhile decrypts
// through the store, whose own question opens the dialog again, which decrypts again: three
// decryptions at once on one thread. Each reads the key, a host thread's decryption goes on while
// the first question is still open, and another thread's after it has been answered.
TEST_F(ToskStorageTest, AStoreUsedFromInsideItsOwnPasswordDialogServesEveryDecryption)
{
    Keys ann = Download("ann@open.test", false);
    storage->StoreKeysAndCert(ann.decrypting, nullptr, nullptr, ann.identity);
    ASSERT_TRUE(storage->SetPassword(u"", u"pw"));
    storage->ResetPasswordEntered();
    const std::thread::id worker = std::this_thread::get_id();
    // Depth of open dialogs, changed only on the worker's thread, as other threads return before
    // they reach it.
    int open = 0;
    std::vector<size_t> nested;
    size_t whileOpen = 0;
    storage->SetCollectPassword(
        [&](void*, const std::string&) -> std::string {
            if (std::this_thread::get_id() != worker) return "pw";
            ++open;
            if (open == 1) {
                EXPECT_FALSE(storage->IsCorrectPassword("wrong"));
                EXPECT_TRUE(storage->IsCorrectPassword("pw"));
            }
            // The first dialog decrypts and opens the second, the second decrypts and opens the
            // third, which only answers. The innermost read therefore ends first, and nested gets
            // two entries, one from dialog 2 and then one from dialog 1.
            if (open < 3) nested.push_back(storage->DecryptingKeys(false).size());
            // Reached when the nested reads are over but the first question is still unanswered,
            // so the other thread reads while the outermost decryption waits.
            if (open == 1)
                OnAnotherThread("a decryption while the dialog is open",
                                [&] { whileOpen = storage->DecryptingKeys(false).size(); });
            --open;
            return "pw";
        },
        nullptr);
    EXPECT_EQ(storage->DecryptingKeys(false).size(), 1u);
    EXPECT_EQ(nested, (std::vector<size_t>{1u, 1u}));
    EXPECT_EQ(whileOpen, 1u);
    size_t after = 0;
    OnAnotherThread("a decryption after the dialog", [&] { after = storage->DecryptingKeys(false).size(); });
    EXPECT_EQ(after, 1u);
    EXPECT_EQ(storage->Passkey(), "pw");
}

// ann gets three keys, made for now, 7 days ago and 14 days ago (86400 seconds a day), which the
// store keeps as separate entries. With one each for bob and carol that makes 5, and one delete
// must take all three of hers.
TEST_F(ToskStorageTest, DeletingByAccountTakesEveryKeyOfThatAccountAndDistrict)
{
    const int64_t now = std::time(nullptr);
    for (int64_t when : {now, now - 7 * 86400, now - 14 * 86400}) {
        Keys ann = Download("ann@open.test", false, when);
        storage->StoreKeysAndCert(ann.decrypting, nullptr, nullptr, ann.identity);
    }
    for (const char* other : {"bob@open.test", "carol@open.test"}) {
        Keys keys = Download(other, false);
        storage->StoreKeysAndCert(keys.decrypting, nullptr, nullptr, keys.identity);
    }
    ASSERT_EQ(storage->GetEntryCount(ToskStorage::kDecryptingKey, nullptr), 5u);

    // Names are compared exactly.
    storage->DeleteDecryptingKeysForAccount("ann@open.test", "open.test#2");
    storage->DeleteDecryptingKeysForAccount("Ann@open.test", "open.test#1");
    EXPECT_EQ(storage->GetEntryCount(ToskStorage::kDecryptingKey, nullptr), 5u);

    storage->DeleteDecryptingKeysForAccount("ann@open.test", "open.test#1");
    EXPECT_EQ(DecryptingKeyOwners(),
              (std::multiset<std::string>{"bob@open.test open.test#1", "carol@open.test open.test#1"}));
}

// people holds ann, bob, carol and dave at indexes 0 to 3, and the checks below depend on that
// order.
TEST_F(ToskStorageTest, CertificatesGoWithTheirSigningKeys)
{
    std::vector<Keys> people;
    for (const char* address : {"ann@open.test", "bob@open.test", "carol@open.test", "dave@open.test"}) {
        people.push_back(Download(address, true));
        storage->StoreKeysAndCert(people.back().decrypting, people.back().signing, people.back().cert,
                                  people.back().identity);
    }
    ASSERT_EQ(storage->GetEntryCount(ToskStorage::kSigningCert, nullptr), 4u);

    // Takes bob's certificate together with his signing key but leaves his decrypting key in
    // place, as the count further down shows.
    storage->DeleteSigningCertsForAccount("bob@open.test", "open.test#1");
    EXPECT_EQ(storage->GetEntryCount(ToskStorage::kSigningCert, nullptr), 3u);
    EXPECT_EQ(storage->GetEntryCount(ToskStorage::kSigningKey, nullptr), 3u);
    EXPECT_EQ(storage->SigningKey(people[1].identity), nullptr);
    EXPECT_EQ(storage->SigningCert(people[1].identity), nullptr);
    EXPECT_NE(storage->SigningKey(people[0].identity), nullptr);

    storage->DeleteKeysAndCertsForIdentity(people[0].identity);
    EXPECT_EQ(storage->GetEntryCount(ToskStorage::kSigningCert, nullptr), 2u);
    // Of four decrypting keys only ann's is gone: 4 - 1 = 3, with bob's still among them.
    EXPECT_EQ(storage->GetEntryCount(ToskStorage::kDecryptingKey, nullptr), 3u);

    storage->DeleteAllKeysAndCerts();
    for (uint32_t type : {ToskStorage::kSigningCert, ToskStorage::kSigningKey, ToskStorage::kDecryptingKey})
        EXPECT_EQ(storage->GetEntryCount(type, nullptr), 0u) << type;
    // Run on a store that is already empty; it must not throw.
    storage->DeleteAllCombinedSigningKeyAndCertEntries();
}

// Four tokens are given and three are stored, as the empty one is left out. The content is
// compared first without regard to order, and then the order against the store's own numbering.
TEST_F(ToskStorageTest, TokensAreListedInStoreOrderAndNeverLogged)
{
    std::shared_ptr<ToskDistrict> open = District("open.test#1");
    std::shared_ptr<ToskDistrict> other = District("other.test#4");
    storage->StoreTokens({"secret-b", "", "secret-a", "secret-c"}, open);
    storage->StoreToken("secret-elsewhere", other);
    // Drops the records captured so far, so the loop below looks at those that come from reading
    // the tokens.
    platform::logging::TakeCaptured();
    const std::list<std::string> tokens = storage->TokensForDistrict(open);
    EXPECT_EQ(std::multiset<std::string>(tokens.begin(), tokens.end()),
              (std::multiset<std::string>{"secret-a", "secret-b", "secret-c"}));
    // The store's own order, as its entries are numbered.
    std::list<std::string> numbered;
    for (uint32_t i = 0; i < storage->GetEntryCount(ToskStorage::kAuthToken, open->Handle()); ++i) {
        const char* text = nullptr;
        storage->GetEntry(ToskStorage::kAuthToken, open->Handle(), i, &text);
        // The text is copied into the list in the same turn, before the next GetEntry call.
        numbered.emplace_back(text);
    }
    EXPECT_EQ(tokens, numbered);
    bool walked = false;
    for (const platform::logging::Record& r : platform::logging::TakeCaptured()) {
        EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
        // The log names a token by its index and not by its text. Counting from 0, index 2 is the
        // third token, so this line shows that the walk reached the last one.
        if (r.text == "TokensForDistrict: Got Token for 2. Putting the token in the list.") walked = true;
    }
    EXPECT_TRUE(walked);

    storage->DeleteTokensForDistrict(open);
    EXPECT_TRUE(storage->TokensForDistrict(open).empty());
    EXPECT_EQ(storage->TokensForDistrict(other), std::list<std::string>{"secret-elsewhere"});
}

TEST_F(ToskStorageTest, DistrictsOfDomainsAndTheirParameters)
{
    EXPECT_EQ(storage->DistrictQualifiedName("open.test"), "");
    // A marker value: a failed lookup returns false and must leave the caller's name as it was.
    std::string name = "unchanged";
    TnTime time{};
    EXPECT_FALSE(storage->District("open.test", name, time));
    EXPECT_EQ(name, "unchanged");
    // Storing a domain without a district succeeds but brings no parameters into the store.
    EXPECT_TRUE(storage->StoreDistrict("open.test", nullptr));
    EXPECT_TRUE(storage->AllDistrictParams().empty());

    // The first encoding in the district determines it and fetches its parameters.
    Person("ann@open.test")->Encode(lib->Transport());
    EXPECT_EQ(storage->DistrictQualifiedName("open.test"), "open.test#1");
    ASSERT_TRUE(storage->District("open.test", name, time));
    EXPECT_EQ(name, "open.test#1");
    // time started out as zeros, so a year from 2024 on shows that the lookup filled it in.
    EXPECT_GE(time.year, 2024);
    std::list<std::shared_ptr<ToskDistrict>> params = storage->AllDistrictParams();
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params.front()->QualifiedName(), "open.test#1");
    EXPECT_TRUE(storage->HasDistrictParams(District("open.test#1")));
    // Parameters are held per qualified name: having those of #1 does not answer for #2.
    EXPECT_FALSE(storage->HasDistrictParams(District("open.test#2")));

    // Moved into another store and deleted here.
    std::shared_ptr<ToskStorage> copy = lib->NewStorage((root().path() / "copy").string());
    copy->StoreDistrictParams(params);
    EXPECT_EQ(copy->AllDistrictParams().size(), 1u);
    storage->DeleteAllDistrictParams();
    EXPECT_TRUE(storage->AllDistrictParams().empty());
}

// A plain file stands where the store's parent folder would have to be, so the store cannot be
// created. Writing a token then ends in an error status, while reading gives an empty list and
// does not throw.
TEST_F(ToskStorageTest, StoreUnderAFileCannotBeWritten)
{
    const std::string blocked = (root().path() / "blocked").string();
    {
        FILE* f = fopen(blocked.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    std::shared_ptr<ToskStorage> broken = lib->NewStorage(blocked + "/store");
    EXPECT_NE(StatusOf([&] { broken->StoreToken("secret", District("open.test#1")); }), 0);
    EXPECT_TRUE(broken->TokensForDistrict(District("open.test#1")).empty());
}

}  // namespace
