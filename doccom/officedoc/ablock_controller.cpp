#include <openssl/crypto.h>

#include "baselib/KrBase.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeaderFormat.h"
#include "platform/core_string.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskPkcs7.h"
#include "wiped.h"

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

constexpr size_t kAblockKeySize = 32;

// The node the expression selects from the document, or null.
ComPtr<IXMLDOMNode> Select(IXMLDOMDocument2* doc, const char16_t* expression)
{
    ComPtr<IXMLDOMNode> node;
    if (doc->selectSingleNode(Bstr(expression).Get(), &node) != S_OK) return nullptr;
    return node;
}

}  // namespace

KrDocAblockController::BlockCriteria::BlockCriteria(std::shared_ptr<ToskLib> lib, const std::u16string& mail,
                                                    const std::u16string& districtName, IBEDocUserType type)
    : library(std::move(lib)),
      email(KrBase::LoweredString(mail)),
      district(KrBase::LoweredString(districtName)),
      userType(type)
{
}

std::shared_ptr<ToskIdentity> KrDocAblockController::IdentityFromEncoding(const std::shared_ptr<ToskLib>& library,
                                                                          const std::u16string& encodingText) const
{
    std::string encoding = KrBase::Base64DecodeFromWString(encodingText);
    if (encoding.empty() || !library) return nullptr;
    return library->NewIdentityFromEncoding(encoding);
}

std::u16string KrDocAblockController::EmailFromEncoding(const std::shared_ptr<ToskLib>& library,
                                                        const std::u16string& encodingText) const
{
    std::shared_ptr<ToskIdentity> identity = IdentityFromEncoding(library, encodingText);
    return identity ? KrBase::WStringFromUTF8(identity->CommonName()) : std::u16string();
}

bool KrDocAblockController::MatchesAblock(const BlockCriteria& criteria, const std::u16string& encodingText,
                                          const std::u16string& rights) const
{
    std::shared_ptr<ToskIdentity> identity = IdentityFromEncoding(criteria.library, encodingText);
    if (!identity) return false;
    if (!criteria.email.empty() &&
        KrBase::LoweredString(KrBase::WStringFromUTF8(identity->CommonName())) != criteria.email)
        return false;
    if (!criteria.district.empty() &&
        KrBase::LoweredString(KrBase::WStringFromUTF8(identity->DistrictName())) != criteria.district)
        return false;
    return criteria.userType == dutInvalid || DocUserTypeFromRights(rights) == criteria.userType;
}

std::string KrDocAblockController::BuildEnvelope(const std::shared_ptr<ToskLib>& library,
                                                 const std::shared_ptr<ToskIdentity>& identity,
                                                 const std::string& contentKey, const std::string& accessKey,
                                                 const std::u16string& rights, AblockValues& keys) const
{
    std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> writer = library->NewPkcs7WriteEnvelopeIBE();
    if (!writer) throw UnexpectedException();
    KrWipedString ablockKey(ComputeHmacSha256(identity->Encoding(), accessKey));
    if (ablockKey.bytes.size() != kAblockKeySize) throw UnexpectedException();
    writer->SetContentKey(ablockKey.bytes);
    std::shared_ptr<ToskIdentityList> recipients = library->NewIdentityList();
    if (!recipients) throw UnexpectedException();
    recipients->Add(identity);
    if (ToskIdentityList::Count(recipients->Handle()) != 1) throw UnexpectedException();
    writer->SetRecipients(recipients);

    keys.second = KrBase::Base64EncodeToWString(contentKey);
    if (keys.second.empty()) throw UnexpectedException();
    if (!accessKey.empty() && DocUserTypeFromRights(rights) == dutOwner) {
        keys.third = KrBase::Base64EncodeToWString(accessKey);
        if (keys.third.empty()) throw UnexpectedException();
    }
    std::u16string clearText = BuildClearAblockXml(keys.second, keys.third, rights);
    KrWipedString clear(KrBase::UTF8StringFromW(clearText));
    OPENSSL_cleanse(clearText.data(), clearText.size() * sizeof(char16_t));
    if (clear.bytes.empty()) throw UnexpectedException();
    std::string envelope = writer->Write(clear.bytes);
    if (envelope.empty()) throw UnexpectedException();
    return envelope;
}

KrDocAblockController::AblockValues KrDocAblockController::BuildAblock(const std::shared_ptr<ToskLib>& library,
                                                                       const std::shared_ptr<ToskIdentity>& identity,
                                                                       const std::string& contentKey,
                                                                       const std::string& accessKey,
                                                                       const std::u16string& rights) const
{
    if (!library || !identity) throw UnexpectedException();
    try {
        AblockValues values;
        std::u16string envelopeText =
            KrBase::Base64EncodeToWString(BuildEnvelope(library, identity, contentKey, accessKey, rights, values));
        if (envelopeText.empty()) throw UnexpectedException();
        std::u16string email = KrBase::WStringFromUTF8(identity->CommonName());
        std::u16string encodingText = KrBase::Base64EncodeToWString(identity->Encoding());
        if (encodingText.empty()) throw UnexpectedException();
        values.first = BuildAblockXml(email, encodingText, rights, envelopeText);
        return values;
    } catch (const AnyException&) {
        throw;
    } catch (const std::exception&) {
        throw UnexpectedException();
    }
}

KrDocAblockController::AblockValues KrDocAblockController::Open(const std::shared_ptr<ToskLib>& library,
                                                                const std::u16string& envelopeText,
                                                                const std::string* ablockKey) const
{
    if (!library) throw UnexpectedException();
    try {
        std::shared_ptr<ToskPkcs7ReadEnvelopedData> reader = library->NewPkcs7ReadEnvelopedData();
        if (!reader) throw UnexpectedException();
        std::string envelope = KrBase::Base64DecodeFromWString(envelopeText);
        if (envelope.empty()) throw MalformedAblockException();
        reader->ReadRecipients(envelope);
        if (reader->RecipientCount() != 1) throw MalformedAblockException();
        if (ablockKey)
            reader->SetKnownContentKey(*ablockKey);
        else
            reader->SetRecipientIndex(0);
        if (reader->ContentSize() < 1) throw MalformedAblockException();
        KrWipedString content(reader->Content());
        if (content.bytes.empty()) throw MalformedAblockException();
        return ParseClearAblock(content.bytes);
    } catch (const AnyException&) {
        throw;
    } catch (const std::exception&) {
        throw UnexpectedException();
    }
}

KrDocAblockController::AblockValues KrDocAblockController::OpenAblock(const std::shared_ptr<ToskLib>& library,
                                                                      const std::u16string& envelopeText) const
{
    return Open(library, envelopeText, nullptr);
}

KrDocAblockController::AblockValues KrDocAblockController::OpenAblockWithAccessKey(
    const std::shared_ptr<ToskLib>& library, const std::u16string& encodingText, const std::u16string& envelopeText,
    const std::string& accessKey) const
{
    KrWipedString ablockKey(ComputeIdentityEncodingHmac(encodingText, accessKey));
    if (ablockKey.bytes.size() != kAblockKeySize) throw UnexpectedException();
    return Open(library, envelopeText, &ablockKey.bytes);
}

KrDocAblockController::AblockValues KrDocAblockController::ParseClearAblock(const std::string& clearAblock) const
{
    // Strictly: a clear block that is not well-formed UTF-8 is damaged (a changed envelope decrypts
    // to other bytes) and is refused, never read with replacement characters into other keys.
    std::string_view utf8 = clearAblock;
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    std::u16string text;
    if (!platform::Utf8ToUtf16(utf8, text) || text.empty()) throw UnexpectedException();
    ComPtr<IXMLDOMDocument2> doc = PrepareDomForIceXPath(text);
    OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    if (!doc) throw UnexpectedException();
    AblockValues values;
    values.first = GetXmlNodeValue(Select(doc.Get(), u"ice:clearablock/ice:contentkey/@key").Get());
    if (values.first.empty()) throw MalformedAblockException();
    values.second = GetXmlNodeValue(Select(doc.Get(), u"ice:clearablock/ice:accesskey/@key").Get());
    ComPtr<IXMLDOMNode> bits = Select(doc.Get(), u"ice:clearablock/ice:rightsbits/@bits");
    if (!bits) throw UnexpectedException();
    values.third = GetXmlNodeValue(bits.Get());
    if (values.third.empty()) throw MalformedAblockException();
    return values;
}
