// The client store on a store of 1,000 enrolments and 10,000 identities: FindEnrollment,
// FindActiveEnrollments, UserIdentitiesCount and UpdateKeyCertStatus, each run interleaved with
// its anchor: the same SQL as a bare statement prepared once, stepped through all its rows on the
// same file (for the status update, the bare update of one flag). Each benchmark iteration runs a batch
// of the store's operation and a batch of the anchor and keeps both times; the counters give the
// median time of one operation of each, and the median ratio with its spread over the iterations.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "kribetesting.h"
#include "platform/core_testroot.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"

namespace {

// 1,000 enrolments with 10 identities each make the 10,000 identities.
constexpr int kEnrollments = 1000;
constexpr int kIdentitiesPerEnrollment = 10;
// Operations per timed batch. The measured time is divided by it, which spreads the cost of
// reading the clock over 20 operations.
constexpr int kBatch = 20;

// One database connection shared by the store and the bare statements, so both sides work on the
// same file with the same page cache.
struct World {
    World()
    {
        const std::filesystem::path folder = root.path() / "Orvanta";
        // SQLite creates a missing database file but not its folder, so the folder has to be there
        // first.
        std::filesystem::create_directories(folder);
        path = KrBase::WStringFromUTF8((folder / "db1.dat").string());
        lib = std::make_shared<ToskLib>("bench");
        lib->SetError(lib->NewError());
        lib->AddContext(lib->NewIBECache());
        lib->AddContext(lib->NewMpInt());
        lib->SetRandom(lib->NewRandom());
        lib->AddContext(lib->NewFile());
        lib->SetTransport(lib->NewTransport(nullptr, 5000, 5));
        db = KrOpenStoreDatabase(path);
        store = KrStoredImpl::New(KrBase::WStringFromUTF8(folder.string()), u"", u"Software\\Orvanta", db, lib, false);
        // Fill creates no tables, so it can run only after the database has been opened and the
        // store built on it.
        Fill();
        const std::string encoding = kribetesting::EncodeToyEmailIdentity(
            lib->LibCtx(), "user500@example.test", ToskLib::TnTimeFromLocalUnixTime(1704600000), "example.test#1");
        // Made once here, so the status update is measured without the cost of encoding and
        // decoding an identity.
        identity = lib->NewIdentityFromEncoding(encoding);
    }
    ~World()
    {
        // A connection cannot close cleanly while it has unfinalized statements. This body runs
        // before the db member is released, which gives the right order.
        for (auto& entry : anchors) sqlite3_finalize(entry.second);
    }

    // Runs the SQL bare (prepared on first use), binding the texts and numbers in order.
    void Bare(const char* sql, std::initializer_list<const char*> texts = {}, std::initializer_list<int> numbers = {})
    {
        // The SQL text is the key. A new entry starts as null and is prepared once; later calls
        // find the statement again through the reference.
        sqlite3_stmt*& statement = anchors[sql];
        if (!statement) sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must come before the binds. On a new statement it does nothing.
        sqlite3_reset(statement);
        // SQLite counts parameters from 1. Texts are bound before numbers, so in the SQL the text
        // placeholders must come first: with two texts the first number would be parameter 3.
        int index = 1;
        for (const char* text : texts) sqlite3_bind_text(statement, index++, text, -1, SQLITE_TRANSIENT);
        for (int number : numbers) sqlite3_bind_int(statement, index++, number);
        while (sqlite3_step(statement) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int(statement, 0));
    }

    // Rows go in directly, in one transaction: the store itself inserts them one at a time.
    void Fill()
    {
        sqlite3* h = db.get();
        // One transaction covers 1 + 1,000 + 10,000 inserts, which avoids a commit for each row.
        // The enrolments refer to this district as 1, so the tables must be empty and number their
        // rows from 1.
        sqlite3_exec(h, "begin; insert into IBEDistricts (district_name) values ('example.test#1');", nullptr, nullptr,
                     nullptr);
        for (int e = 0; e < kEnrollments; ++e) {
            const std::string email = "user" + std::to_string(e) + "@example.test";
            sqlite3_exec(h,
                         ("insert into UserEnrollments (user_email, district_id) values ('" + email + "', 1);").c_str(),
                         nullptr, nullptr, nullptr);
            for (int i = 0; i < kIdentitiesPerEnrollment; ++i) {
                // Even-numbered users get a decryption key on their first identity, the others
                // none: 500 enrolments have one flagged identity each.
                const int flag = (e % 2 == 0 && i == 0) ? 1 : 0;
                // For e = 3 and i = 2 the row is enrolment 4, start 1704000000 + 2 * 604800 =
                // 1705209600, encoding enc3-2, flag 0. The starts of one enrolment lie a week
                // apart, and e + 1 is the enrolment's row number.
                const std::string sql =
                    "insert into IBEIdentities (enrollment_id, start_time, encoding, "
                    "has_decryptkey) values (" +
                    std::to_string(e + 1) + ", " + std::to_string(1704000000 + i * 604800) + ", 'enc" +
                    std::to_string(e) + "-" + std::to_string(i) + "', " + std::to_string(flag) + ");";
                sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
            }
        }
        sqlite3_exec(h, "commit;", nullptr, nullptr, nullptr);
    }

    // First member, so it is destroyed last, after the store and the connection have let go of the
    // database file.
    platform::testing::ScopedPlatformRoot root;
    std::u16string path;
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<sqlite3> db;
    std::shared_ptr<KrStoredImpl> store;
    std::shared_ptr<ToskIdentity> identity;
    // Raw pointers owned by this map and finalized in the destructor.
    std::map<std::string, sqlite3_stmt*> anchors;
};

World& TheWorld()
{
    // Filled once and shared by the benchmarks, so what the status updates change stays for those
    // that run later.
    static World world;
    return world;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count the upper middle
// value is taken: 1, 2, 3, 4 gives 3. An empty list gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The two batches run back to back in each iteration, so a slow phase of the machine tends to hit
// both and largely cancels in their ratio. The framework's own time covers both batches together,
// 40 operations; the counters hold the separate figures.
template <class Operation, class Anchor>
void Interleaved(benchmark::State& state, Operation operation, Anchor anchorOperation)
{
    // Fetched before the loop, so that building the store does not fall into the first
    // measurement.
    World& world = TheWorld();
    using Clock = std::chrono::steady_clock;
    std::vector<double> mine, anchor, ratio;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) operation(world);
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) anchorOperation(world);
        const auto t2 = Clock::now();
        const double a = std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch;
        const double b = std::chrono::duration<double, std::micro>(t2 - t1).count() / kBatch;
        mine.push_back(a);
        anchor.push_back(b);
        // One ratio per iteration, from neighbouring batches: 30 us against 10 us gives 3. The
        // reported ratio is the median of these, not the quotient of the two medians.
        ratio.push_back(a / b);
    }
    state.counters["store_us"] = Median(mine);
    state.counters["anchor_us"] = Median(anchor);
    state.counters["ratio"] = Median(ratio);
    std::sort(ratio.begin(), ratio.end());
    if (!ratio.empty()) {
        // The list is sorted now, so a position is a percentile: with 50 iterations these are
        // elements 5 and 45. With a single iteration both are element 0, and the index stays below
        // the size for larger counts.
        state.counters["ratio_p10"] = ratio[ratio.size() / 10];
        state.counters["ratio_p90"] = ratio[ratio.size() * 9 / 10];
    }
}

void BM_FindEnrollment(benchmark::State& state)
{
    // Both sides look for user500, from the middle of the list; Fill gave this address one
    // enrolment, so the anchor steps through a single row.
    Interleaved(
        state,
        [](World& w) { benchmark::DoNotOptimize(w.store->FindEnrollment(u"user500@example.test", u"example.test#1")); },
        [](World& w) {
            w.Bare(
                "select distinct UserEnrollments.self_id from UserEnrollments,IBEDistricts where "
                "UserEnrollments.district_id = IBEDistricts.self_id and user_email = ? and district_name = ?",
                {"user500@example.test", "example.test#1"});
        });
}
BENCHMARK(BM_FindEnrollment);

void BM_FindActiveEnrollments(benchmark::State& state)
{
    // The anchor joins the 10,000 identities to their enrolments; distinct keeps an enrolment with
    // several flagged identities from appearing twice.
    Interleaved(
        state, [](World& w) { benchmark::DoNotOptimize(w.store->FindActiveEnrollments()); },
        [](World& w) {
            w.Bare(
                "select distinct UserEnrollments.self_id   from UserEnrollments,IBEIdentities  where "
                "UserEnrollments.self_id = IBEIdentities.enrollment_id    and (has_decryptkey > 0 or "
                "has_signcert > 0)");
        });
}
BENCHMARK(BM_FindActiveEnrollments);

void BM_UserIdentitiesCount(benchmark::State& state)
{
    // The anchor steps through 1,000 addresses, one for each row, instead of letting SQL count
    // them.
    Interleaved(
        state, [](World& w) { benchmark::DoNotOptimize(w.store->UserIdentitiesCount()); },
        [](World& w) { w.Bare("select distinct user_email from UserEnrollments;"); });
}
BENCHMARK(BM_UserIdentitiesCount);

void BM_UpdateKeyCertStatus(benchmark::State& state)
{
    // The anchor's empty first list makes 5 a number bound to parameter 1. Row 5 is the fifth
    // identity of the first enrolment, which is flagged already, so this update does not change
    // which enrolments are active. No transaction is open around it, so each bare update commits
    // by itself.
    Interleaved(
        state, [](World& w) { benchmark::DoNotOptimize(w.store->UpdateKeyCertStatus(w.identity, 1, 2, 1)); },
        [](World& w) { w.Bare("update IBEIdentities set has_decryptkey = 1 where self_id = ?;", {}, {5}); });
}
BENCHMARK(BM_UpdateKeyCertStatus);

}  // namespace

BENCHMARK_MAIN();
