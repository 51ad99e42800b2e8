// The conversion of a clear stream into a protected file against the local district: the output
// read back by each recipient for sources around the 3000-byte piece, the output names, the cancel
// check before every read, failing streams, and a run behind the wait dialog cancelled half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "../../../pluginlib/tosk/tests/district_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/KrThreadCancel.h"
#include "doccom/KrWPXFromClear.h"
#include "doccom/KrWorkerController.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskReader.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace {

// Byte i is i * 31 + (i >> 8), cut to 8 bits. The first term alone would repeat every 256 bytes;
// the shift makes neighbouring blocks differ, so byte 0 is 0 and byte 256 is 1. Pieces that are
// lost, doubled or swapped then show up in a comparison.
std::string Pattern(size_t n)
{
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 31 + (i >> 8));
    return b;
}

// A source that records what each read returned and may act before a given read.
class CountingSource : public std::streambuf {
public:
    explicit CountingSource(std::string data) : data_(std::move(data)) {}
    // Holds the byte count each bulk read returned, zeros included. Its size is also the index of
    // the next read.
    std::vector<std::streamsize> reads;
    // Called with the zero-based read index before any byte is copied; it may be left empty.
    std::function<void(size_t readIndex)> beforeRead;

protected:
    std::streamsize xsgetn(char* out, std::streamsize count) override
    {
        if (beforeRead) beforeRead(reads.size());
        // Near the end the count is cut to what is left, and at the end it is 0. istream::read
        // turns such a short count into eofbit and failbit.
        std::streamsize n = std::min<std::streamsize>(count, static_cast<std::streamsize>(data_.size() - pos_));
        std::copy_n(data_.data() + pos_, n, out);
        pos_ += static_cast<size_t>(n);
        reads.push_back(n);
        return n;
    }
    // Looks at the next byte without moving pos_ or adding to reads, so a peek does not disturb
    // the expected read list.
    int_type underflow() override
    {
        return pos_ < data_.size() ? traits_type::to_int_type(data_[pos_]) : traits_type::eof();
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

// A target that takes `limit` bytes and then fails.
class FailingTarget : public std::streambuf {
public:
    explicit FailingTarget(size_t limit) : limit_(limit) {}
    size_t taken = 0;

protected:
    // Accepts what still fits and reports the short count, which makes ostream::write set badbit.
    // With a limit of 6000 and 5000 taken, a write of 3000 bytes is accepted for 1000.
    std::streamsize xsputn(const char*, std::streamsize count) override
    {
        std::streamsize n = std::min<std::streamsize>(count, static_cast<std::streamsize>(limit_ - taken));
        taken += static_cast<size_t>(n);
        return n;
    }
    int_type overflow(int_type c) override { return taken < limit_ ? (++taken, c) : traits_type::eof(); }

private:
    size_t limit_;
};

// Sets up a store in the test's own folder on top of the local district. Make() builds a
// conversion sent by ann, and ReadBack() decrypts its output as a chosen person, so the tests can
// compare clear content on both ends.
class WPXFromClearTest : public tosktest::ToskDistrictTest {
protected:
    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        // The conversion takes the process's library: the test's identities and store use it too.
        storage.reset();
        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        // The replacement storage is made by the shared library and then handed back to it, so the
        // library and the fixture work on the same one.
        storage = lib->NewStorage(StoreFolder());
        lib->SetStorage(storage);
        std::filesystem::path folder = root().path() / "Orvanta";
        std::filesystem::create_directories(folder);
        const std::u16string userFolder = KrBase::WStringFromUTF8(folder.string());
        store = KrStoredImpl::New(userFolder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(userFolder + u"/db1.dat"),
                                  lib, false);
    }
    void TearDown() override
    {
        // The store was built on the shared library, so it is dropped before that library is
        // released.
        store.reset();
        ReleaseSharedToskLib();
        ToskDistrictTest::TearDown();
    }

    // The conversion is given raw stream pointers, so source and target must outlive it. By
    // default bob is the sole recipient, with no user name or password.
    std::unique_ptr<KrWPXFromClear> Make(std::istream* source, uint32_t length, std::u16string name,
                                         std::ostream* target, std::list<std::string> to = {"bob@open.test"},
                                         std::u16string user = u"", std::u16string password = u"")
    {
        std::list<std::shared_ptr<ToskIdentity>> recipients;
        for (const std::string& who : to) recipients.push_back(Person(who));
        return std::make_unique<KrWPXFromClear>(Person("ann@open.test"), store, recipients, source, length,
                                                std::move(name), target, std::move(user), std::move(password));
    }

    // The clear content as `who` reads it back, and the name the file carries.
    std::string ReadBack(const std::string& file, const std::string& who, std::string* name = nullptr)
    {
        std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
        EXPECT_EQ(TnLeafvaneReadInit(reader->Handle()), 0);
        reader->SetTransport(lib->Transport());
        std::string out;
        size_t pos = 0;
        // Each pass feeds the rest of the file from pos. The guard ends the loop if the reader
        // stops consuming, so a fault shows as a failed comparison rather than a hang.
        for (int guard = 0; pos < file.size() && guard < 100000; ++guard) {
            uint32_t consumed = 0;
            try {
                uint32_t produced = reader->Update(reinterpret_cast<const unsigned char*>(file.data()) + pos,
                                                   static_cast<uint32_t>(file.size() - pos), &consumed);
                out.append(reinterpret_cast<const char*>(reader->Output()), produced);
            } catch (const ToskException& e) {
                // Bytes consumed before the exception still count; without this step they would be
                // fed to the reader twice.
                pos += consumed;
                // Asking for a recipient is an expected stop: one is chosen and feeding resumes.
                // Other errors go to the test.
                if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
                Choose(*reader, who);
                continue;
            }
            pos += consumed;
        }
        uint32_t length = 0;
        // The reader may hold back the last clear bytes until the whole file has been fed, so they
        // are fetched here; null means there are none.
        const unsigned char* last = reader->ReadFinal(&length);
        if (last) out.append(reinterpret_cast<const char*>(last), length);
        if (name) *name = reader->FileName();
        return out;
    }

    // Finds the person by common name among the identities the reader offers. The position in the
    // slate goes to SetChosen, while the reader is given the index the slate reports back, not i
    // itself.
    void Choose(ToskReaderCore& reader, const std::string& who)
    {
        ToskIdentitySlate slate;
        reader.FillSlate(slate);
        const std::vector<TnIdentityObject*>& ids = slate.Identities();
        for (uint32_t i = 0; i < ids.size(); ++i) {
            // An entry may be null, and is skipped before its name is read.
            if (ids[i] && ToskIdentity::CommonNameFromIdentityObject(ids[i]) == who) {
                slate.SetChosen(i);
                reader.SetRecipientIndex(slate.ChosenListIndex());
                return;
            }
        }
        ADD_FAILURE() << who << " is no recipient";
    }

    std::shared_ptr<KrStoredImpl> store;
};

TEST_F(WPXFromClearTest, EachRecipientReadsTheContentBackUnderTheFilesName)
{
    // The reads column shows how the end is found: a piece shorter than 3000 bytes is the last. So
    // 7001 bytes take 3000, 3000 and 1001, 2999 take one read, and exactly 3000 need a second read
    // that returns 0. In the output name dots become underscores before ".wpx" is added, and an
    // empty name stays empty.
    struct Case {
        size_t size;
        std::u16string name;
        std::u16string outputName;
        std::vector<std::streamsize> reads;
    } cases[] = {
        {0, u"report.docx", u"report_docx.wpx", {0}},
        {3000, u"notes", u"notes.wpx", {3000, 0}},
        {7001, u"a.b.c", u"a_b_c.wpx", {3000, 3000, 1001}},
        {2999, u"", u"", {2999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes named " << platform::U8(c.name));
        const std::string content = Pattern(c.size);
        CountingSource sourceBuffer(content);
        std::istream source(&sourceBuffer);
        std::ostringstream target;
        // A password is passed in without a user name, so that the check after the run has
        // something to find dropped.
        auto conversion = Make(&source, static_cast<uint32_t>(c.size), c.name, &target,
                               {"bob@open.test", "cid@open.test"}, u"", u"unused");
        conversion->Run(true);
        EXPECT_EQ(sourceBuffer.reads, c.reads);
        EXPECT_EQ(conversion->OutputName(), c.outputName);
        EXPECT_FALSE(conversion->HoldsPassword());
        const std::string file = target.str();
        // An assertion rather than an expectation: without a plausible file the read-backs below
        // would mean nothing. Even empty content must give some output.
        ASSERT_GT(file.size(), content.size());
        // ann is the sender and is not in the recipient list, yet must be able to read the file
        // too.
        for (const char* who : {"ann@open.test", "bob@open.test", "cid@open.test"}) {
            SCOPED_TRACE(who);
            std::string name;
            EXPECT_EQ(ReadBack(file, who, &name), content);
            // The file carries the original name, not the output name: "a.b.c" rather than
            // "a_b_c.wpx".
            EXPECT_EQ(name, platform::U8(c.name));
        }
    }
}

TEST_F(WPXFromClearTest, ACancelBeforeTheRunStopsItAfterTheWritersStartAndBeforeTheFirstRead)
{
    // The cancel check is installed from a thread that ends with this test, so the thread running
    // the other tests never sets it. The join follows at once, which keeps the by-reference
    // capture valid.
    std::thread([&] {
        SetThreadCancelCheck([] { return true; });
        CountingSource sourceBuffer(Pattern(5000));
        std::istream source(&sourceBuffer);
        std::ostringstream target;
        auto conversion = Make(&source, 5000, u"report.docx", &target, {"bob@open.test"}, u"ann@open.test", u"secret");
        EXPECT_THROW(conversion->Run(true), KrUserCancelledException);
        EXPECT_TRUE(sourceBuffer.reads.empty());
        EXPECT_EQ(conversion->OutputName(), u"");
        EXPECT_FALSE(conversion->HoldsPassword());

        // The writer's start comes first: a recipient of a district that does not exist fails it
        // before the cancel is seen.
        auto unknown = Make(&source, 5000, u"report.docx", &target, {"bob@nowhere.invalid"}, u"", u"secret");
        EXPECT_THROW(unknown->Run(true), ToskException);
        EXPECT_TRUE(sourceBuffer.reads.empty());
        EXPECT_FALSE(unknown->HoldsPassword());
    }).join();
}

TEST_F(WPXFromClearTest, RefusedRunsAndFailingStreamsLeaveNoOutputNameAndNoPassword)
{
    const std::string content = Pattern(20000);
    {
        std::istringstream source(content);
        std::ostringstream target;
        auto conversion = Make(&source, 20000, u"report.docx", &target, {"bob@open.test"}, u"ann", u"secret");
        try {
            // Passing false is refused before anything reaches the target, and the password must
            // be dropped on this path as well.
            conversion->Run(false);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), "Parameter wpxWritten in KrWPXFromClear cannot be FALSE");
        }
        EXPECT_TRUE(target.str().empty());
        EXPECT_FALSE(conversion->HoldsPassword());
    }
    {
        std::istringstream source(content);
        // 6000 bytes cannot hold the protected form of 20000, so the target is sure to fail part
        // of the way through.
        FailingTarget targetBuffer(6000);
        std::ostream target(&targetBuffer);
        auto conversion = Make(&source, 20000, u"report.docx", &target, {"bob@open.test"}, u"ann", u"secret");
        EXPECT_THROW(conversion->Run(true), std::ios_base::failure);
        // The failing write was accepted up to the limit, so the count is exactly 6000.
        EXPECT_EQ(targetBuffer.taken, 6000u);
        EXPECT_EQ(conversion->OutputName(), u"");
        EXPECT_FALSE(conversion->HoldsPassword());
    }
}

TEST_F(WPXFromClearTest, ARunBehindTheWaitDialogCancelledHalfWayStopsWithinOnePiece)
{
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    platform::ui::SetDriver(driver);
    // 1048576 bytes make 349 full pieces and one of 1576, 350 data reads in all. Cancelling at
    // index 100 falls after 300000 bytes, well before the end.
    const size_t size = 1 << 20;
    const size_t cancelAtRead = 100;
    CountingSource sourceBuffer(Pattern(size));
    std::istream source(&sourceBuffer);
    std::ostringstream target;
    auto conversion = Make(&source, static_cast<uint32_t>(size), u"big.bin", &target);
    size_t readsAtCancel = 0;
    KrWorkerController<bool, KrUserCancelledException, std::exception> controller(
        nullptr, u"Please wait", u"Encrypting File...", [&](HWND dialog) {
            // Installed inside the work function because the dialog's handle is first known here.
            sourceBuffer.beforeRead = [&, dialog](size_t index) {
                if (index != cancelAtRead) return;
                // The person presses Cancel while this piece is read.
                platform::ui::PressId(dialog, IDCANCEL);
                // The current read is not recorded yet; with index 100 the list will hold 101
                // entries once it returns.
                readsAtCancel = index + 1;
            };
            conversion->Run(true);
            return true;
        });
    // The cancel thrown inside the work function reaches the caller as the controller's own
    // exception type.
    EXPECT_THROW(controller.Execute(), decltype(controller)::UserException);
    // The fixture's TearDown does not remove the driver, so the test does it before the remaining
    // checks.
    platform::ui::SetDriver(nullptr);
    // The piece being read when Cancel came was the last one.
    EXPECT_EQ(sourceBuffer.reads.size(), readsAtCancel);
    EXPECT_EQ(conversion->OutputName(), u"");
}

}  // namespace
