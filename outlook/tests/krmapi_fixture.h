// A mail store with a directory: the profile's address book holds directory users (by SMTP
// address, by proxies, by display name only, by an original entry), distribution lists nested
// and containing each other, the global address list with its groups, and the users' groups.
#pragma once

#include <string>
#include <vector>

#include "mail_store_fixture.h"
#include "outlook/KrMapi.h"

namespace outlook::testing {

// An attachment row of `method` (by value unless said) with an 8-bit long file name and data.
inline PropertyRow AttachmentRow(const std::string& name, const std::string& data, LONG method = ATTACH_BY_VALUE)
{
    return {Property::Long(PROP_ID(PR_ATTACH_METHOD), method),
            Property::String8(PROP_ID(PR_ATTACH_LONG_FILENAME_A), name),
            Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), data)};
}

// What is left to read of the object's stream, or "<none>" when it has none.
inline std::string StreamText(IUnknown* unknown)
{
    ComPtr<IStream> stream;
    if (!unknown || FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) return "<none>";
    std::string out;
    char buffer[256];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) out.append(buffer, read);
    return out;
}

// A directory entry id: flags, the directory's provider, then `name`.
inline std::string ExId(const std::string& name)
{
    std::string id(4, '\0');
    id.append("\xDC\xA7\x40\xC8\xC0\x42\x10\x1A\xB4\xB9\x08\x00\x2B\x2F\xE1\x82", 16);
    return id.append(name);
}

inline Property Text(ULONG tag, const std::string& text)
{
    return PROP_TYPE(tag) == PT_UNICODE ? Property::Unicode(PROP_ID(tag), platform::U16(text))
                                        : Property::String8(PROP_ID(tag), text);
}

// A directory user: address type "EX", its entry id, display name and the further properties.
inline mail::AddressBookEntry ExUser(const std::string& id, const std::string& name, PropertyRow more = {},
                                     std::vector<PropertyRow> memberOf = {})
{
    mail::AddressBookEntry e;
    e.entryId = ExId(id);
    e.props = {Property::Binary(PROP_ID(PR_ENTRYID), e.entryId), Text(PR_ADDRTYPE_A, "EX"),
               Text(PR_EMAIL_ADDRESS_A, "/o=corp/cn=" + id), Text(PR_DISPLAY_NAME_W, name),
               Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_MAILUSER)};
    e.props.insert(e.props.end(), more.begin(), more.end());
    e.memberOf = std::move(memberOf);
    return e;
}

// A member or recipient row.
inline PropertyRow SmtpRow(const std::string& address, std::string name = "")
{
    return {Text(PR_ADDRTYPE_A, "SMTP"), Text(PR_EMAIL_ADDRESS_A, address),
            Text(PR_DISPLAY_NAME_A, name.empty() ? address : name),
            Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_MAILUSER)};
}
inline PropertyRow ExRow(const std::string& id)
{
    return {Text(PR_ADDRTYPE_A, "EX"), Property::Binary(PROP_ID(PR_ENTRYID), ExId(id)), Text(PR_DISPLAY_NAME_A, id),
            Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_MAILUSER)};
}
inline PropertyRow ListRow(const std::string& id)
{
    return {Text(PR_ADDRTYPE_A, "MAPIPDL"), Property::Binary(PROP_ID(PR_ENTRYID), ExId(id)),
            Text(PR_DISPLAY_NAME_A, id), Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_DISTLIST)};
}
inline PropertyRow WithType(PropertyRow row, LONG type)
{
    row.push_back(Property::Long(PROP_ID(PR_RECIPIENT_TYPE), type));
    return row;
}

inline mail::AddressBookEntry List(const std::string& id, std::vector<PropertyRow> members)
{
    mail::AddressBookEntry e;
    e.entryId = ExId(id);
    e.objectType = MAPI_DISTLIST;
    e.props = {Property::Binary(PROP_ID(PR_ENTRYID), e.entryId), Text(PR_DISPLAY_NAME_W, id),
               Text(PR_ADDRTYPE_A, "MAPIPDL")};
    e.contents = std::move(members);
    return e;
}

// A row of a group's contents or of the global address list.
inline PropertyRow DirectoryRow(const std::string& id, const std::string& name, ULONG type,
                                const std::string& smtp = "", std::vector<std::string> proxies = {})
{
    PropertyRow row{Property::Binary(PROP_ID(PR_ENTRYID), ExId(id)), Property::Long(PROP_ID(PR_OBJECT_TYPE), type),
                    Text(PR_DISPLAY_NAME_W, name)};
    if (!smtp.empty()) row.push_back(Text(PR_SMTP_ADDRESS_A, smtp));
    if (!proxies.empty()) row.push_back(Property::MultiString8(PROP_ID(PR_EMS_AB_PROXY_ADDRESSES_A), proxies));
    return row;
}

// A row of a user's is-member-of table.
inline PropertyRow GroupRow(const std::string& id, const std::string& name)
{
    return {Text(PR_DISPLAY_NAME_W, name), Property::Binary(PROP_ID(PR_ENTRYID), ExId(id)),
            Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_DISTLIST)};
}

// The directory of the tests: users ann (SMTP address), bob (proxies), cat (display name only,
// found as "catdir" in the global address list), dan (an original entry of ann's), eve, the lists,
// the group "Sales B" (ann and bob) and the groups X and Y, which contain each other (eve in Y).
inline mail::AddressBookData Directory()
{
    mail::AddressBookData book;
    book.hierarchy = {{Property::Long(PROP_ID(PR_DISPLAY_TYPE), static_cast<LONG>(DT_GLOBAL)),
                       Property::Binary(PROP_ID(PR_ENTRYID), ExId("gal")), Text(PR_DISPLAY_NAME_W, "Global")}};
    book.entries.push_back(
        ExUser("ann", "Ann Lee", {Text(PR_SMTP_ADDRESS_A, "ann@corp.test")}, {GroupRow("B", "Sales B")}));
    book.entries.push_back(ExUser(
        "bob", "Bob Ray",
        {Property::MultiString8(PROP_ID(PR_EMS_AB_PROXY_ADDRESSES_A),
                                {"smtp:bob.ray@corp.test", "SMTP:bob@corp.test", "X400:c=us;a= ;p=corp;s=ray"})}));
    book.entries.push_back(ExUser("cat", "Cat Smith"));
    book.entries.push_back(ExUser(
        "catdir", "Cat Smith", {Property::MultiString8(PROP_ID(PR_EMS_AB_PROXY_ADDRESSES_A), {"SMTP:cat@corp.test"})}));
    book.entries.push_back(ExUser("dan", "Dan", {Property::Binary(PROP_ID(PR_ORIGINAL_ENTRYID), ExId("ann"))}));
    book.entries.push_back(ExUser("eve", "Eve", {Text(PR_SMTP_ADDRESS_A, "eve@corp.test")}, {GroupRow("X", "Loop X")}));
    // Lists: three deep; one whose members give one address twice; two that contain each other.
    book.entries.push_back(List("L1", {ListRow("L2"), ExRow("ann")}));
    book.entries.push_back(List("L2", {ListRow("L3")}));
    book.entries.push_back(List("L3", {SmtpRow("deep@corp.test")}));
    book.entries.push_back(List("Twice", {ExRow("ann"), SmtpRow("ann@corp.test"), ListRow("L3"), ListRow("L3")}));
    book.entries.push_back(List("LoopA", {SmtpRow("a@corp.test"), ListRow("LoopB")}));
    book.entries.push_back(List("LoopB", {ListRow("LoopA")}));
    // The global address list and its groups.
    mail::AddressBookEntry gal;
    gal.entryId = ExId("gal");
    gal.objectType = MAPI_ABCONT;
    gal.props = {Text(PR_DISPLAY_NAME_W, "Global")};
    gal.contents = {DirectoryRow("catdir", "Cat Smith", MAPI_MAILUSER), DirectoryRow("B", "Sales B", MAPI_DISTLIST),
                    DirectoryRow("X", "Loop X", MAPI_DISTLIST), DirectoryRow("ann", "Ann Lee", MAPI_MAILUSER)};
    book.entries.push_back(gal);
    book.entries.push_back(List("B", {DirectoryRow("ann", "Ann Lee", MAPI_MAILUSER, "ann@corp.test"),
                                      DirectoryRow("bob", "Bob Ray", MAPI_MAILUSER, "", {"SMTP:bob@corp.test"})}));
    book.entries.push_back(List("X", {DirectoryRow("Y", "Loop Y", MAPI_DISTLIST)}));
    book.entries.push_back(List(
        "Y", {DirectoryRow("X", "Loop X", MAPI_DISTLIST), DirectoryRow("eve", "Eve", MAPI_MAILUSER, "eve@corp.test")}));
    // The groups' own groups: X and Y contain each other upward too.
    for (auto& e : book.entries) {
        if (e.entryId == ExId("X")) e.memberOf = {GroupRow("Y", "Loop Y")};
        if (e.entryId == ExId("Y")) e.memberOf = {GroupRow("X", "Loop X")};
    }
    return book;
}

// The mail store with the directory and a started KrMapi over a session of the profile.
class KrMapiTest : public MailStoreTest {
protected:
    void SetUp() override
    {
        MailStoreTest::SetUp();
        mail::SetProfileAddressBook(kProfile, Directory());
        StartUp();
    }
    void TearDown() override
    {
        krMapi_.CleanUp();
        MailStoreTest::TearDown();
    }
    void StartUp()
    {
        IMAPISession* session = nullptr;
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), S_OK);
        ASSERT_EQ(krMapi_.StartUp(session), S_OK);
    }
    // The fixture's KrMapi ends; `mapi` starts over a profile whose directory is `book`.
    void Restart(const mail::AddressBookData& book, KrMapi& mapi)
    {
        mail::SetProfileAddressBook(kProfile, book);
        krMapi_.CleanUp();
        IMAPISession* session = nullptr;
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), S_OK);
        ASSERT_EQ(mapi.StartUp(session), S_OK);
    }
    // A saved message with these recipients, opened for writing.
    ComPtr<IMessage> WithRecipients(const std::vector<PropertyRow>& recipients, const PropertyRow& props = {},
                                    const std::vector<PropertyRow>& attachments = {})
    {
        std::string id;
        EXPECT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"),
                                   {props, attachments, recipients}, &id),
                  S_OK);
        return Open(id);
    }
    ComPtr<IMAPITable> RecipientTable(IMessage* message)
    {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(message->GetRecipientTable(0, &table), S_OK);
        return table;
    }
};

}  // namespace outlook::testing
