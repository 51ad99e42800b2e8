/*
 * Checks what constructing a ToskException does for different statuses: which ones log, at which
 * level, and which ones collect the error stack of the shared library. The tests have that library
 * record a real failure, empty the log capture, construct the exception and compare its code,
 * stack and log lines. The recorded failure and the exception's status are independent of each
 * other. The fixture holds the shared library so that its records last until the exception has
 * read them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../starter/shared_lib_testing.h"
#include "baselib/KrLogging.h"
#include "platform/logging.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "tn/libctx.h"
#include "tn/status.h"
#include "tosk_fixture.h"

namespace {

using tosktest::ToskTest;

class ToskExceptionTest : public ToskTest {
protected:
    void TearDown() override
    {
        lib_.reset();
        // The switch applies to the shared library and not to one test: left set, it would make
        // the next test's GetSharedToskLib throw.
        SetSharedToskLibBuildFailureForTesting(0);
        ToskTest::TearDown();
    }

    // Makes the shared library's error context record a failure of this thread; the test holds
    // the library, which would otherwise go with its last holder.
    void FailInSharedLibrary()
    {
        lib_ = GetSharedToskLib(u"");
        ASSERT_TRUE(lib_);
        // A random object in place of a policy: refused, and recorded with its trail.
        ASSERT_NE(TnSetLibCtxParam(lib_->LibCtx(), TnLibCtxParamPolicyCtx, lib_->Random()->Handle()), 0);
    }

    // Looked up on each call, which the tests make after StartLogging. Tests without logging pass
    // 0 instead.
    static LONG TestLogger() { return KrLoggingManager::Module().GetLogger("KrPluginLib.Test"); }

    std::shared_ptr<ToskLib> lib_;
};

TEST_F(ToskExceptionTest, ExpectedStatusesAreSilentAndCarryNoStack)
{
    StartLogging();
    for (int status : {0, TN_ERROR_BUFFER_TOO_SMALL, TN_ERROR_CHOOSE_RECIPIENT, TN_ERROR_ASYNC_DOWNLOAD,
                       TN_ERROR_DOWNLOAD_PENDING, TN_ERROR_DOWNLOAD_PREVIOUS, TN_ERROR_END_OF_STREAM}) {
        // A failure is recorded in every round, so an empty stack shows that the status kept it
        // from being collected and not that there was nothing to collect.
        FailInSharedLibrary();
        platform::logging::TakeCaptured();
        ToskException e(status, TestLogger());
        EXPECT_EQ(e.Code(), status);
        EXPECT_TRUE(e.ErrorStack().empty()) << status;
        EXPECT_TRUE(platform::logging::TakeCaptured().empty()) << status;
    }
}

TEST_F(ToskExceptionTest, UnsupportedFormatIsOneDebugLineOnlyWithDebugOn)
{
    StartLogging();
    const LONG logger = TestLogger();
    ToskException withDebug(TN_ERROR_NOT_SPECIFIED_FORMAT, logger);
    EXPECT_TRUE(withDebug.ErrorStack().empty());
    EXPECT_EQ(Lines("KrPluginLib.Test"),
              std::vector<std::string>{"5:InSecure Email: Unsupported message format error code returned by Toolkit."});

    // The line seen above has level 5, so at level 2 the same status leaves no trace in the log.
    SetLogLevel(2);
    ToskException withoutDebug(TN_ERROR_NOT_SPECIFIED_FORMAT, logger);
    EXPECT_TRUE(platform::logging::TakeCaptured().empty());
}

TEST_F(ToskExceptionTest, OtherStatusesLogTheStackNumberedFromOne)
{
    StartLogging();
    FailInSharedLibrary();
    platform::logging::TakeCaptured();
    // The status given here differs from the recorded one, and the stack shows the recorded one:
    // it comes from the library's error context.
    ToskException e(TN_ERROR_AUTHORIZATION_DENIED, TestLogger());
    ASSERT_EQ(e.ErrorStack().size(), 1u);
    const std::list<std::string>& entry = e.ErrorStack().front();
    ASSERT_GE(entry.size(), 1u);
    // The innermost record names the refusal, its function, its source and its line.
    EXPECT_EQ(entry.front().rfind("[TN_ERROR_INVALID_ASSOCIATED_INFO] ", 0), 0u) << entry.front();
    EXPECT_NE(entry.front().find(" : crypto/api/"), std::string::npos) << entry.front();

    // The depth of the trail is not fixed, so the expected lines are built from the entry itself.
    // With a single entry there is only the heading #1.
    std::vector<std::string> expected{"2:ToskToolkit error. Error Stack Listed Below:", "2:ToskToolKit ErrorStack #1:"};
    for (const std::string& line : entry) expected.push_back("2:    " + line);
    EXPECT_EQ(Lines("KrPluginLib.Test"), expected);
}

TEST_F(ToskExceptionTest, StackIsCollectedWithoutAController)
{
    FailInSharedLibrary();
    ToskException e(TN_ERROR_AUTHORIZATION_DENIED, 0);
    // A logger of 0 only turns off the lines; the stack is still read from the shared library.
    EXPECT_EQ(e.ErrorStack().size(), 1u);
    EXPECT_TRUE(platform::logging::TakeCaptured().empty());
}

TEST_F(ToskExceptionTest, LibraryThatCannotBeBuiltLeavesTheStackEmptyAndTheStatus)
{
    StartLogging();
    // This test holds no library, so the exception has to ask for one to be built and meets the
    // failure. Its constructor must not let that escape: the heading is logged with no entries
    // after it, and the caller's own status stays.
    SetSharedToskLibBuildFailureForTesting(TN_ERROR_INVALID_LIB_CTX);
    std::unique_ptr<ToskException> e;
    ASSERT_NO_THROW(e = std::make_unique<ToskException>(TN_ERROR_AUTHORIZATION_DENIED, TestLogger()));
    EXPECT_EQ(e->Code(), TN_ERROR_AUTHORIZATION_DENIED);
    EXPECT_TRUE(e->ErrorStack().empty());
    EXPECT_EQ(Lines("KrPluginLib.Test"), std::vector<std::string>{"2:ToskToolkit error. Error Stack Listed Below:"});
    // The build failure itself still reaches a caller that asked for the library.
    try {
        GetSharedToskLib(u"");
        FAIL() << "no exception";
    } catch (const ToskException& failure) {
        EXPECT_EQ(failure.Code(), TN_ERROR_INVALID_LIB_CTX);
    }
}

TEST_F(ToskExceptionTest, PropertiesAndIndependentCopies)
{
    FailInSharedLibrary();
    auto original = std::make_unique<ToskException>(TN_ERROR_AUTHORIZATION_DENIED, 0);
    // Reading a property that was never set gives an empty string and also creates the entry:
    // "url" turns up in the copy's map below.
    EXPECT_EQ(original->Property("url"), "");
    original->SetProperty("account", "alice@example.test");
    // Setting the same name again replaces the value, so only the second address is found later.
    original->SetProperty("account", "bob@example.test");
    ToskException copy(*original);
    EXPECT_EQ(copy.Properties(), (std::map<std::string, std::string>{{"account", "bob@example.test"}, {"url", ""}}));
    EXPECT_EQ(copy.Code(), original->Code());
    EXPECT_EQ(copy.ErrorStack(), original->ErrorStack());
    EXPECT_FALSE(copy.ErrorStack().empty());
    // Copied by value, because the original is destroyed on the next line and the copy must then
    // stand on its own.
    const auto stack = original->ErrorStack();
    original.reset();
    EXPECT_EQ(copy.Property("account"), "bob@example.test");
    EXPECT_EQ(copy.ErrorStack(), stack);
    EXPECT_EQ(copy.Code(), TN_ERROR_AUTHORIZATION_DENIED);
}

}  // namespace
