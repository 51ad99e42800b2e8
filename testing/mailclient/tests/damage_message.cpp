// Damages a protected message of a message file as a faulty transport would, for the tests that
// read it: writes a copy with one fault.
//
//   mailclient_damage_message IN OUT cut-body|cut-page|flip-page-data
//
// cut-body: the HTML body (the armoured message) ends halfway; cut-page: the browser-readable
// page (the attachment message_qln.html) ends halfway; flip-page-data: one character of the
// page's message data (the hidden field's value) is another Base64 character. Exit 0 when the
// fault was made, 1 when the file holds nothing to damage so, 2 for a usage error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/mapi_testing.h"

namespace {

namespace mail = platform::mail;

constexpr ULONG kHtml = PROP_TAG(PT_BINARY, 0x1013);
constexpr ULONG kAttachData = PROP_TAG(PT_BINARY, 0x3701);
constexpr ULONG kAttachLongFileName = PROP_TAG(PT_UNICODE, 0x3707);

mail::Property* Find(mail::PropertyRow& row, ULONG tag)
{
    for (mail::Property& p : row)
        if (p.tag == tag) return &p;
    return nullptr;
}

// The HTML body, kept as bytes or as 8-bit text.
mail::Property* HtmlBody(mail::PropertyRow& row)
{
    mail::Property* body = Find(row, kHtml);
    return body ? body : Find(row, PROP_TAG(PT_STRING8, PROP_ID(kHtml)));
}

mail::Property* Page(mail::MessageFile& file)
{
    for (mail::PropertyRow& row : file.message.attachments) {
        const mail::Property* name = Find(row, kAttachLongFileName);
        if (name && name->wideText == u"message_qln.html") return Find(row, kAttachData);
    }
    return nullptr;
}

int Fail(const std::string& why)
{
    std::fprintf(stderr, "mailclient_damage_message: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    mail::MessageFile file;
    std::string error;
    if (!mail::DecodeMessageFile(bytes, &file, &error)) return Fail(error);
    const std::string fault = argv[3];
    if (fault == "cut-body") {
        mail::Property* body = HtmlBody(file.message.props);
        if (!body || body->text.size() < 2) return Fail("no HTML body");
        body->text.resize(body->text.size() / 2);
    } else if (fault == "cut-page") {
        mail::Property* page = Page(file);
        if (!page || page->text.size() < 2) return Fail("no page");
        page->text.resize(page->text.size() / 2);
    } else if (fault == "flip-page-data") {
        mail::Property* page = Page(file);
        const std::string field = "name=\"QPTdata\" value=\"";
        const std::size_t start = page ? page->text.find(field) : std::string::npos;
        if (start == std::string::npos) return Fail("no page data");
        const std::size_t end = page->text.find('"', start + field.size());
        if (end == std::string::npos || end - (start + field.size()) < 64) return Fail("page data too short");
        char& c = page->text[start + field.size() + (end - start - field.size()) / 2];
        c = c == 'A' ? 'B' : 'A';
    } else {
        return 2;
    }
    const std::string out = mail::EncodeMessageFile(file);
    std::ofstream write(argv[2], std::ios::binary | std::ios::trunc);
    write << out;
    return write.good() ? 0 : Fail("cannot write the copy");
}
