// Workers: what comes back to the owner for each way a task can end, over instances of the shapes
// the document server uses (one declared type; several with std::exception last; an empty class
// that is no std::exception, alone and before std::exception), and the worker's life: a second
// Start, destruction while the task runs, a cancel before Start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>

#include "doccom/KrCOM3Module.h"
#include "doccom/KrWorker.h"
#include "doccom/KrWorkerThread.h"
#include "platform/core_string.h"

namespace {

// The global tools' quiet end: an empty class with no base.
struct Cancel {};

// Exceptions of the identity tasks' shape: nested in a controller, one common base.
struct Identity {
    struct AnyException : std::exception {};
    // Its fixed text tells the outcomes apart: "network" means the owner got this type itself,
    // "proxy refused" that the text of the subclass came through.
    struct NetworkException : AnyException {
        const char* what() const noexcept override { return "network"; }
    };
    struct NoKeyForIdentityException : AnyException {
        explicit NoKeyForIdentityException(std::u16string a) : address(std::move(a)) {}
        std::u16string address;
    };
};

// Derived from a declared type, declared by nobody.
struct ProxyRefused : Identity::NetworkException {
    const char* what() const noexcept override { return "proxy refused"; }
};
// Matches none of the declared types and has no base, so no instance can hand it to the owner as
// it is.
struct Undeclared {};

using BoolAny = KrWorker<bool, std::exception>;
using BoolCancel = KrWorker<bool, Cancel>;
using BoolCancelAny = KrWorker<bool, Cancel, std::exception>;
using Prepared = KrWorker<std::shared_ptr<std::u16string>, Identity::NoKeyForIdentityException,
                          Identity::NetworkException, std::exception>;
using Federated = KrWorker<std::list<std::u16string>, Identity::NetworkException, std::exception>;
using Extracted = KrWorker<std::tuple<bool, std::u16string>, std::exception>;

// The one expected value per result type. The task returns it and Outcome compares against it, so
// both must get equal values from separate calls.
template <class Result>
Result Value();
template <>
bool Value<bool>()
{
    return true;
}
template <>
std::shared_ptr<std::u16string> Value<std::shared_ptr<std::u16string>>()
{
    // Static because shared_ptr equality compares pointers, not texts: a new object per call would
    // make Outcome answer "another value".
    static auto shared = std::make_shared<std::u16string>(u"alice@example.com");
    return shared;
}
template <>
std::list<std::u16string> Value<std::list<std::u16string>>()
{
    return {u"a@example.com", u"b@example.com"};
}
template <>
std::tuple<bool, std::u16string> Value<std::tuple<bool, std::u16string>>()
{
    return {true, u"report.docx"};
}

// Polls for at least 20 seconds (20000 sleeps of 1 ms) before failing. ASSERT_TRUE needs a
// function returning void and leaves only this helper, so the caller goes on after a failure.
template <class W>
void WaitFinished(W& worker)
{
    for (int i = 0; i < 20000 && !worker.IsFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(worker.IsFinished());
}

// What the owner gets, in words: "value", "cancelled", or the type and text of what GetResult
// throws.
template <class W>
std::string Outcome(W& worker)
{
    using Result = decltype(worker.GetResult());
    // Asked first, because GetResult of a cancelled worker throws std::bad_function_call. That is
    // a std::exception too and would otherwise be reported as if the task had thrown it.
    if (worker.WasCancelled()) {
        EXPECT_FALSE(worker.HasOutcome());
        EXPECT_THROW(worker.GetResult(), std::bad_function_call);
        return "cancelled";
    }
    EXPECT_TRUE(worker.HasOutcome());
    // The handlers run from the derived types to the base: with std::exception first, the two
    // identity exceptions would never be told apart from it.
    try {
        Result value = worker.GetResult();
        return value == Value<Result>() ? "value" : "another value";
    } catch (const Cancel&) {
        return "Cancel";
    } catch (const Identity::NoKeyForIdentityException& e) {
        return "NoKey " + platform::U8(e.address);
    } catch (const Identity::NetworkException& e) {
        // typeid looks at the object actually thrown. A ProxyRefused would be caught here too and
        // give "Network subclass", which no row expects, so the declared type itself has to
        // arrive.
        return typeid(e) == typeid(Identity::NetworkException) ? std::string("Network ") + e.what()
                                                               : "Network subclass";
    } catch (const std::exception& e) {
        return std::string("std::exception ") + e.what();
    } catch (...) {
        return "something else";
    }
}

// The two cancelled endings differ in what the task sees: a check that turns true midway, or one
// that is true from its first call.
enum class Ending { Returns, CancelWhileRunning, CancelBeforeStart };

struct Row {
    const char* name;
    Ending ending;
    std::function<void()> raise;  // empty: the task returns its value
    // What the owner gets from each instance, in the order of Instances below.
    std::string expected[6];
};

// The text of a plain std::exception depends on the standard library, so it is taken at run time.
// Rows use it where the thrown object's own text is not kept.
const std::string kDefault = std::string("std::exception ") + std::exception().what();

// Drives one worker type through one row and returns the outcome in words. It also checks that the
// window reaches the task and that the task runs even when cancelled beforehand.
template <class W>
std::string RunRow(const Row& row)
{
    using Result = decltype(std::declval<W&>().GetResult());
    // The task uses these flags by reference, so they are declared before the worker and are
    // destroyed after it.
    std::atomic<bool> ran{false};
    // Starts as true, so the false expected without an early cancel can only come from the task
    // having stored it.
    std::atomic<bool> sawCancelAtStart{true};
    std::atomic<bool> release{false};
    W worker([&](HWND window) -> Result {
        EXPECT_EQ(window, reinterpret_cast<HWND>(0x1234));
        ran = true;
        sawCancelAtStart = IsThreadCancelRequested();
        // A handshake with the owner: the first check is already recorded when release is set, and
        // the owner cancels only after seeing it. The task then waits for the request, so its
        // value or exception surely comes after the cancel.
        if (row.ending == Ending::CancelWhileRunning) {
            release = true;
            while (!IsThreadCancelRequested()) std::this_thread::yield();
        }
        if (row.raise) row.raise();
        return Value<Result>();
    });
    EXPECT_FALSE(worker.IsFinished());
    // The request has to survive Start: the task still runs, but its first check must already
    // answer true.
    if (row.ending == Ending::CancelBeforeStart) worker.RequestCancel();
    worker.Start(reinterpret_cast<HWND>(0x1234));
    if (row.ending == Ending::CancelWhileRunning) {
        while (!release) std::this_thread::yield();
        worker.RequestCancel();
    }
    WaitFinished(worker);
    EXPECT_TRUE(ran.load());
    // The check answers true from the start exactly when the cancel came before Start.
    EXPECT_EQ(sawCancelAtStart.load(), row.ending == Ending::CancelBeforeStart);
    return Outcome(worker);
}

// The declared types decide what arrives. ProxyRefused, for example, reaches Prepared as a
// NetworkException with the text "network", BoolAny as a std::exception that keeps "proxy
// refused", and BoolCancel, which declares neither, as a plain std::exception with the default
// text.
TEST(Worker, EveryEndingOverEveryInstanceShape)
{
    const std::string a = "std::exception disk full";
    const std::string c = "cancelled";
    const Row rows[] = {
        {"value returned", Ending::Returns, {}, {"value", "value", "value", "value", "value", "value"}},
        {"value after a cancel", Ending::CancelWhileRunning, {}, {c, c, c, c, c, c}},
        {"exception after a cancel", Ending::CancelWhileRunning, [] { throw Cancel(); }, {c, c, c, c, c, c}},
        {"cancel before Start", Ending::CancelBeforeStart, {}, {c, c, c, c, c, c}},
        {"empty class",
         Ending::Returns,
         [] { throw Cancel(); },
         {kDefault, "Cancel", "Cancel", kDefault, kDefault, kDefault}},
        {"runtime_error with a text",
         Ending::Returns,
         [] { throw std::runtime_error("disk full"); },
         {a, kDefault, a, a, a, a}},
        {"declared type with a field",
         Ending::Returns,
         [] { throw Identity::NoKeyForIdentityException(u"bob@example.com"); },
         {kDefault, kDefault, kDefault, "NoKey bob@example.com", kDefault, kDefault}},
        {"derived from a declared type",
         Ending::Returns,
         [] { throw ProxyRefused(); },
         {"std::exception proxy refused", kDefault, "std::exception proxy refused", "Network network",
          "Network network", "std::exception proxy refused"}},
        {"undeclared class",
         Ending::Returns,
         [] { throw Undeclared(); },
         {kDefault, kDefault, kDefault, kDefault, kDefault, kDefault}},
        {"the integer 1",
         Ending::Returns,
         [] { throw 1; },
         {kDefault, kDefault, kDefault, kDefault, kDefault, kDefault}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The worker type is a template argument, so each column needs its own call. The indexes
        // must keep to the column order of the table.
        EXPECT_EQ(RunRow<BoolAny>(row), row.expected[0]) << "bool, std::exception";
        EXPECT_EQ(RunRow<BoolCancel>(row), row.expected[1]) << "bool, Cancel";
        EXPECT_EQ(RunRow<BoolCancelAny>(row), row.expected[2]) << "bool, Cancel, std::exception";
        EXPECT_EQ(RunRow<Prepared>(row), row.expected[3]) << "identity, three declared types";
        EXPECT_EQ(RunRow<Federated>(row), row.expected[4]) << "list, two declared types";
        EXPECT_EQ(RunRow<Extracted>(row), row.expected[5]) << "tuple, std::exception";
    }
}

TEST(Worker, ASecondStartIsRefusedAndStartsNoThread)
{
    std::atomic<int> runs{0};
    BoolAny worker([&](HWND) {
        ++runs;
        return true;
    });
    worker.Start(nullptr);
    // The refusal is tried in three states: right after the first Start, once the task has
    // finished, and after the join. The run count of 1 shows that none of them ran the task again.
    EXPECT_THROW(worker.Start(nullptr), std::exception);
    WaitFinished(worker);
    EXPECT_THROW(worker.Start(nullptr), std::exception);
    worker.CancelAndJoin();
    EXPECT_THROW(worker.Start(nullptr), std::exception);
    EXPECT_EQ(runs.load(), 1);
    // The late cancel changed nothing: the value is still there.
    EXPECT_EQ(Outcome(worker), "value");
}

TEST(Worker, DestroyingARunningWorkerWaitsForTheTaskWhileItsCheckAnswersTrue)
{
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    {
        BoolCancel worker([&](HWND) {
            started = true;
            while (!IsThreadCancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Still true on later polls: the request is never cleared.
            EXPECT_TRUE(IsThreadCancelRequested());
            // Keeps the task busy after it has seen the request. A destructor that did not wait
            // would leave the block before returned is set.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            returned = true;
            return true;
        });
        worker.Start(nullptr);
        while (!started) std::this_thread::yield();
    }
    // The flags live outside the block, so this reads what the task had done by the time the
    // destructor came back.
    EXPECT_TRUE(returned.load());
}

TEST(Worker, ANeverStartedWorkerGoesWithoutWaiting)
{
    bool ran = false;
    {
        // The assignment is also the return value, so ran would betray any run of the task.
        BoolAny worker([&](HWND) { return ran = true; });
        // With no thread there is nothing to join, and the cancel alone must not make the worker
        // look finished or give it an outcome.
        worker.CancelAndJoin();
        EXPECT_FALSE(worker.IsFinished());
        EXPECT_FALSE(worker.HasOutcome());
        EXPECT_THROW(worker.GetResult(), std::bad_function_call);
    }
    EXPECT_FALSE(ran);
}

}  // namespace

namespace {

// A client whose one run waits until the test lets it go.
class HeldClient : public KrWorkerThreadClient {
public:
    HRESULT Execute(DWORD_PTR, HANDLE object) override
    {
        // KrSignalledRun uses a manual-reset event, so it stays signalled until reset here.
        // Without this the thread would call Execute again after each return.
        ResetEvent(object);
        started.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return S_OK;
    }
    // Called on the worker thread once the event is taken off its list; this is where the event of
    // the run is really closed. The method hides the system function of the same name, hence the
    // leading colons.
    HRESULT CloseHandle(HANDLE object) override
    {
        ::CloseHandle(object);
        return S_OK;
    }
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
};

}  // namespace

TEST(SignalledRun, AThreadLetGoStillRunningKeepsTheServerLoadedUntilItEnds)
{
    platform::com::ServerModule& module = CKrCOM3Module::Instance().Objects();
    const long before = module.Count();
    auto client = std::make_shared<HeldClient>();
    {
        // Stop waits only 10 ms, far less than the held client takes, so it has to give up.
        KrSignalledRun run(10);
        ASSERT_EQ(run.Start(client), KrSignalledRun::StartResult::Started);
        EXPECT_TRUE(run.Running());
        while (!client->started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Counted against the value read before, since other objects may be alive. The one extra
        // is the lock taken for the running thread.
        EXPECT_EQ(module.Count(), before + 1);
        EXPECT_FALSE(run.Stop());  // given up on
        EXPECT_FALSE(run.Running());
    }
    EXPECT_EQ(module.Count(), before + 1);  // the thread still runs the client
    client->release.store(true);
    // The count falls on the detached thread some time after the release, so it is polled for
    // instead of being read once.
    for (int i = 0; i < 2000 && module.Count() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(module.Count(), before);
}
