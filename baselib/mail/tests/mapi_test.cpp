/*
 * Tests the KrBaseMapi mail functions against the platform::mail layer and a scripted UI driver.
 * One fixture gives each test an owner window, a driver whose button presses are queued
 * beforehand, and a KR_LIBRARY_PATH that starts unset; its tests compare SendMail's result and
 * status with the messages platform::mail records. The other builds address books from property
 * rows, looks up identifiers, addresses and names in them, and checks the live objects and
 * reference counts after the lookups. The recorded messages and the environment variable are
 * shared by the whole process, so set-up clears both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrBaseMapi.h"
#include "platform/core_string.h"
#include "platform/ui_driver.h"

namespace fs = std::filesystem;

namespace {

using platform::mail::Property;
using platform::mail::PropertyRow;

// Resolves the path of the running executable through /proc/self/exe, so the result doesn't depend
// on the working directory. It throws if the link can't be read.
fs::path BesideTests(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// Leaves all messages to the default handling; the tests need only a valid window handle to pass
// as owner.
LRESULT CALLBACK PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class MapiTest : public krbase::testing::BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        // The value is copied into a string before unsetenv runs, because the pointer from getenv
        // need not stay valid once the environment changes.
        if (const char* old = std::getenv("KR_LIBRARY_PATH")) oldPath_ = old;
        ::unsetenv("KR_LIBRARY_PATH");
        // The record outlives a single test; without this the exact counts checked later would
        // include messages of earlier tests.
        platform::mail::ClearSentMessages();
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &PlainProc;
        wc.lpszClassName = u"KrMailOwner";
        // The result isn't checked: TearDown doesn't unregister the class, so a later test in the
        // same process registers a name that is already taken. The assertion on the window decides
        // whether set-up worked.
        RegisterClassExW(&wc);
        owner_ = CreateWindowExW(0, u"KrMailOwner", u"Owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(owner_, nullptr);
    }
    void TearDown() override
    {
        DestroyWindow(owner_);
        platform::ui::ResetDriver();
        // The optional tells a variable that was unset from one that was set to an empty string,
        // so either state is restored exactly.
        if (oldPath_)
            ::setenv("KR_LIBRARY_PATH", oldPath_->c_str(), 1);
        else
            ::unsetenv("KR_LIBRARY_PATH");
        BaseTest::TearDown();
    }
    // SetUp has removed the variable, so a test that wants a working mail program calls this
    // before SendMail.
    void UseMailProgram() { ::setenv("KR_LIBRARY_PATH", BesideTests("platform-mail").c_str(), 1); }

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    HWND owner_ = nullptr;
    std::optional<std::string> oldPath_;
};

// Each case passes one more check than the case before it, so the result shows the order of the
// checks. The first has an empty path, a null window and no library all at once and expects 1,
// which proves that the path is looked at first.
TEST_F(MapiTest, SendMailResultsInTheirCheckOrder)
{
    // A window that was created and destroyed gives a handle that is not null but no longer names
    // a window, which separates result 3 from result 2.
    HWND gone = CreateWindowExW(0, u"KrMailOwner", u"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    DestroyWindow(gone);
    fs::path noSend = root().path() / "nosend";
    fs::create_directories(noSend);
    // A loadable module under the library's name makes loading succeed and the search for the send
    // function fail, hence 5 instead of 4.
    fs::copy_file(BesideTests("baselib-test-modules") / "KrTestModule.so", noSend / "MAPI32.so");
    struct {
        const char* what;
        const char* libraryPath;  // null: none
        HWND window;
        std::string file;
        int expected;
    } cases[] = {
        {"empty path before anything", nullptr, nullptr, "", 1},
        {"null window before the library", nullptr, nullptr, "/f.wpx", 2},
        {"not a window", nullptr, gone, "/f.wpx", 3},
        {"no library", nullptr, owner_, "/f.wpx", 4},
        {"no send function", "nosend", owner_, "/f.wpx", 5},
    };
    for (const auto& c : cases) {
        // Only whether libraryPath is null matters here; the value set is the full path in noSend,
        // not the text in the table.
        if (c.libraryPath)
            ::setenv("KR_LIBRARY_PATH", noSend.c_str(), 1);
        else
            ::unsetenv("KR_LIBRARY_PATH");
        // 77 is an arbitrary mark: it must still be there afterwards, since these failures come
        // before the mail program gives a status.
        ULONG status = 77;
        EXPECT_EQ(KrBaseMapi::SendMail(c.window, {"a@example.test"}, c.file, "f.wpx", "text", status), c.expected)
            << c.what;
        EXPECT_EQ(status, 77u) << c.what;
    }
    EXPECT_TRUE(platform::mail::SentMessages().empty());
}

TEST_F(MapiTest, SendMailHandsTheMessageToTheComposeWindow)
{
    UseMailProgram();
    const platform::ui::Match compose = platform::ui::Match::Caption(u"New Message");
    // The press is queued before the call because SendMail's result already depends on which
    // button closed the window.
    driver_->Queue(compose, platform::ui::ScriptedDriver::PressButton(IDOK));
    ULONG status = 77;
    EXPECT_EQ(KrBaseMapi::SendMail(owner_, {"a@example.test", "Bob <b@example.test>"}, "/files/report.wpx",
                                   "report.wpx", "Please read.", status),
              0);
    EXPECT_EQ(status, 0u);
    // No recipients: the window opens all the same; cancelling it is the mail program's answer.
    driver_->Queue(compose, platform::ui::ScriptedDriver::PressButton(IDCANCEL));
    // Result 6 comes with the mail program's own code in status, unlike results 1 to 5, which
    // leave status as it was.
    EXPECT_EQ(KrBaseMapi::SendMail(owner_, {}, "/files/other.wpx", "", "", status), 6);
    EXPECT_EQ(status, static_cast<ULONG>(MAPI_USER_ABORT));

    auto sent = platform::mail::SentMessages();
    // The cancelled message is recorded too, so two entries are expected; the assertion stops the
    // test before the indexing below could go out of range.
    ASSERT_EQ(sent.size(), 2u);
    const auto& m = sent[0];
    EXPECT_TRUE(m.sent);
    EXPECT_EQ(m.parent, reinterpret_cast<ULONG_PTR>(owner_));
    EXPECT_EQ(m.session, 0u);
    EXPECT_EQ(m.flags, 9u);
    EXPECT_TRUE(m.hasSubject);
    EXPECT_EQ(m.subject, "");
    EXPECT_EQ(m.noteText, "Please read.");
    ASSERT_EQ(m.recipients.size(), 2u);
    // Recipients are handed over unresolved: the whole string, even one with a name and angle
    // brackets, arrives as the name, without an address or entry identifier.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(m.recipients[i].recipientClass, static_cast<ULONG>(MAPI_TO));
        EXPECT_FALSE(m.recipients[i].hasAddress);
        EXPECT_EQ(m.recipients[i].entryIdSize, 0u);
    }
    EXPECT_EQ(m.recipients[0].name, "a@example.test");
    EXPECT_EQ(m.recipients[1].name, "Bob <b@example.test>");
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].pathName, "/files/report.wpx");
    EXPECT_EQ(m.files[0].position, 0xFFFFFFFFu);
    EXPECT_EQ(m.files[0].flags, 0u);
    EXPECT_FALSE(m.files[0].hasFileName);
    EXPECT_FALSE(m.files[0].hasFileType);
    EXPECT_FALSE(sent[1].sent);
    EXPECT_TRUE(sent[1].recipients.empty());
    ASSERT_EQ(sent[1].files.size(), 1u);
    EXPECT_EQ(sent[1].files[0].pathName, "/files/other.wpx");
}

// An address list as the address-book dialog hands it over.
class AddressList {
public:
    // ADRLIST already has room for one entry, so six rows add five more. The test for an empty
    // list keeps size() - 1 from wrapping round to a huge number. Elements of std::max_align_t
    // give the block an alignment that suits the list.
    explicit AddressList(const std::vector<PropertyRow>& rows)
        : block_(sizeof(ADRLIST) + sizeof(ADRENTRY) * (rows.empty() ? 0 : rows.size() - 1))
    {
        list_ = reinterpret_cast<ADRLIST*>(block_.data());
        list_->cEntries = static_cast<ULONG>(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            list_->aEntries[i].cValues = static_cast<ULONG>(rows[i].size());
            // Each row gets its own allocation, which the destructor frees singly; an empty row
            // has a null pointer and a count of zero.
            list_->aEntries[i].rgPropVals = rows[i].empty() ? nullptr : platform::mail::AllocateProperties(rows[i]);
        }
    }
    ~AddressList()
    {
        // Only the property arrays are freed here; the list itself lies inside block_ and goes
        // with it.
        for (ULONG i = 0; i < list_->cEntries; ++i) MAPIFreeBuffer(list_->aEntries[i].rgPropVals);
    }
    const ADRLIST* get() const { return list_; }

private:
    std::vector<std::max_align_t> block_;
    ADRLIST* list_;
};

// A text property in either of MAPI's text types.
Property Text(bool wide, ULONG id, const std::u16string& value)
{
    return wide ? Property::Unicode(id, value) : Property::String8(id, KrBase::AStringFromW(value));
}

class AddressBookTest : public krbase::testing::BaseTest {
protected:
    // Every lookup gives back what it took: only the test's own reference to the book is left.
    void ExpectOnlyTheBook(IAddrBook* book, const std::string& what)
    {
        EXPECT_EQ(platform::mail::LiveObjects(), 1) << what;
        // AddRef returning 2 shows that the count was 1 before, and the Release puts it back, so
        // the check can be repeated without changing the book.
        EXPECT_EQ(book->AddRef(), 2u) << what;
        EXPECT_EQ(book->Release(), 1u) << what;
    }
};

TEST_F(AddressBookTest, EntryIdentifiersOfTheGlobalListAndThePersonalBook)
{
    for (bool wide : {false, true}) {
        platform::mail::AddressBookData data;
        // The first row has another type and must be passed over, and of the two DT_GLOBAL rows
        // the earlier one wins. The explicit lengths keep the zero byte inside the identifiers, so
        // a lookup that treated them as C strings would fail.
        data.hierarchy = {
            {Property::Long(0x3900, 0), Property::Binary(0x0FFF, std::string("pab\0c", 5)),
             Text(wide, 0x3003, u"none")},
            {Property::Long(0x3900, DT_GLOBAL), Property::Binary(0x0FFF, std::string("gal\0\x01", 5)),
             Text(wide, 0x3003, u"global@example.test")},
            {Property::Long(0x3900, DT_GLOBAL), Property::Binary(0x0FFF, "second")},
        };
        data.personalAddressBook = std::string("\0\0\0\0pab", 7);
        IAddrBook* book = nullptr;
        ASSERT_EQ(platform::mail::CreateAddressBook(data, &book), S_OK);
        EXPECT_EQ(KrBaseMapi::GetGlobalAddressListEntryID(book), std::string("gal\0\x01", 5));
        ExpectOnlyTheBook(book, "global list");
        EXPECT_EQ(KrBaseMapi::GetPersonalAddressBookEntryID(book), std::string("\0\0\0\0pab", 7));
        ExpectOnlyTheBook(book, "personal book");
        book->Release();

        // Only the row that is not DT_GLOBAL remains, so both lookups must answer with an empty
        // string instead of taking whatever row is there.
        data.hierarchy.erase(data.hierarchy.begin() + 1, data.hierarchy.end());
        data.personalAddressBook.clear();
        ASSERT_EQ(platform::mail::CreateAddressBook(data, &book), S_OK);
        EXPECT_EQ(KrBaseMapi::GetGlobalAddressListEntryID(book), "");
        EXPECT_EQ(KrBaseMapi::GetPersonalAddressBookEntryID(book), "");
        ExpectOnlyTheBook(book, "none");
        book->Release();
        EXPECT_EQ(platform::mail::LiveObjects(), 0);
    }
    EXPECT_EQ(KrBaseMapi::GetGlobalAddressListEntryID(nullptr), "");
}

TEST_F(AddressBookTest, ChosenRowsAndTheirEntries)
{
    for (bool wide : {false, true}) {
        const std::string mode = wide ? "UTF-16" : "8-bit";
        platform::mail::AddressBookData data;
        // The users differ in which property holds the address. For bob the 0x3003 text is no
        // address, so 0x39FE is used; for carol 0x3A13 goes before 0x39FE; dave has no usable
        // text, as his 0x39FE is a number.
        data.mailUsers = {
            {"bob",
             {Text(wide, 0x3001, u"Bob"), Text(wide, 0x3003, u"not an address"),
              Text(wide, 0x39FE, u"bob@example.test")}},
            {"carol", {Text(wide, 0x3A13, u"carol@example.test"), Text(wide, 0x39FE, u"other@example.test")}},
            {"dave", {Text(wide, 0x3003, u"EX:/o=Example/cn=dave"), Property::Long(0x39FE, 5)}},
        };
        IAddrBook* book = nullptr;
        ASSERT_EQ(platform::mail::CreateAddressBook(data, &book), S_OK);
        // MAPI reports a column without a value as a property of type PT_ERROR that keeps the
        // identifier, so the lookup must not read it as text.
        Property notFound;
        notFound.tag = PROP_TAG(PT_ERROR, 0x39FE);
        notFound.number = MAPI_E_NOT_FOUND;
        AddressList list({
            // Answered from the row alone: the entry would say otherwise.
            {Property::Long(0x0C15, MAPI_TO), Text(wide, 0x39FE, u"alice@example.test"),
             Property::Binary(0x0FFF, "bob"), Text(wide, 0x3001, u"Zo\u00EB")},
            {Property::Long(0x0C15, MAPI_CC), Property::Binary(0x0FFF, "bob")},
            {Property::Binary(0x0FFF, "carol"), Property::Long(0x0C15, 1), Property::Long(0x0C15, MAPI_BCC)},
            {notFound, Property::Binary(0x0FFF, "dave")},
            {Property::Binary(0x0FFF, "nobody"), Text(wide, 0x3001, u"first"), Text(wide, 0x3001, u"last")},
            {},
        });
        // Where a row repeats a property the last value counts: row 2 yields MAPI_BCC and row 4
        // yields "last". Row 1 has no name although bob's entry has one, so names come from the
        // row alone. Row 5 is empty and row 6 lies past the end of the list.
        struct {
            ULONG row;
            std::string address;
            ULONG type;
            std::string name;
        } cases[] = {
            {0, "alice@example.test", MAPI_TO, "Zo\xEB"},
            {1, "bob@example.test", MAPI_CC, ""},
            {2, "carol@example.test", MAPI_BCC, ""},
            {3, "", 0, ""},
            {4, "", 0, "last"},
            {5, "", 0, ""},
            {6, "", 0, ""},
        };
        for (const auto& c : cases) {
            const std::string what = mode + " row " + std::to_string(c.row);
            KrBaseMapi::SelectedRecipient selected = KrBaseMapi::GetSelectedRecipientAddress(list.get(), book, c.row);
            EXPECT_EQ(selected.address, c.address) << what;
            EXPECT_EQ(selected.type, c.type) << what;
            ExpectOnlyTheBook(book, what);
            EXPECT_EQ(KrBaseMapi::GetSelectedRecipientDisplayName(list.get(), book, c.row), c.name) << what;
            ExpectOnlyTheBook(book, what);
        }

        // A mail user handed over directly keeps only its caller's reference.
        ULONG type = 0;
        IUnknown* object = nullptr;
        // The first argument is the identifier's length, five bytes for "carol" without the
        // terminator. The returned object carries a reference that this test has to release.
        ASSERT_EQ(book->OpenEntry(5, reinterpret_cast<LPENTRYID>(const_cast<char*>("carol")), &IID_IMAPIProp, 0, &type,
                                  &object),
                  S_OK);
        auto* user = static_cast<IMAPIProp*>(object);
        EXPECT_EQ(KrBaseMapi::GetMailUserEmailAddress(user), "carol@example.test");
        EXPECT_EQ(user->AddRef(), 2u);
        EXPECT_EQ(user->Release(), 1u);
        user->Release();
        ExpectOnlyTheBook(book, mode + " mail user");
        book->Release();
        EXPECT_EQ(platform::mail::LiveObjects(), 0);
    }
    EXPECT_EQ(KrBaseMapi::GetSelectedRecipientAddress(nullptr, nullptr, 0).address, "");
    EXPECT_EQ(KrBaseMapi::GetMailUserEmailAddress(nullptr), "");
}

}  // namespace
