/*
 * Encrypts and decrypts PKCS #7 messages through the toolkit's C interface, turning failed
 * statuses into ToskException. The EncryptedData writer and reader are streams: one Init, then
 * Updates, then a Final, with started_ refusing calls before Init or a second Init. The envelope
 * writer takes its recipients first and then the whole content in one Write. The envelope reader
 * needs ReadRecipients, then a chosen recipient index or a known content key; it decrypts only
 * when ContentSize or Content asks and keeps the result in content_ for later calls.
 */
#include "pluginlib/ToskPkcs7.h"

#include <stdexcept>

#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/identity.h"
#include "tn/status.h"
#include "tn/symmetric.h"
#include "toskwipe.h"

namespace {

// The 0 stands where the readers in reader.cpp pass their logger id; the code here names no
// logger.
void Check(int status)
{
    if (status != 0) throw ToskException(status, 0);
}

[[noreturn]] void General()
{
    throw ToskException(TN_ERROR_GENERAL, 0);
}

unsigned char* Bytes(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

// A zero-filled output buffer of exactly the size the toolkit asked for.
std::string OutputOf(uint32_t needed)
{
    std::string out(needed, '\0');
    if (out.size() != needed) General();
    return out;
}

// The two-call pattern of a writer: the size with no buffer, then the whole input again into a
// buffer of that size. Status 0 on the first call: the input was taken and nothing comes out.
using WriteFn = int (*)(TnPkcs7Object*, TnRandomObject*, const unsigned char*, uint32_t, unsigned char*, uint32_t,
                        uint32_t*);
std::string TwoCallWrite(TnPkcs7Object* handle, WriteFn call, const unsigned char* data, size_t length)
{
    auto n = static_cast<uint32_t>(length);
    uint32_t needed = 0;
    int status = call(handle, nullptr, data, n, nullptr, 0, &needed);
    if (status == 0) return {};
    // Only the too-small status comes with a size to use; any other failure goes out as it came.
    if (status != TN_ERROR_BUFFER_TOO_SMALL) throw ToskException(status, 0);
    std::string out = OutputOf(needed);
    uint32_t produced = 0;
    Check(call(handle, nullptr, data, n, Bytes(out), needed, &produced));
    // The size asked for is an upper bound: if 48 bytes were needed and 37 produced, the 11 zero
    // bytes of the fill are cut off here.
    out.resize(produced);
    return out;
}

// The two-call pattern of a reader: the first call takes what it can without output, the second
// gets only the rest; together they must take the whole input. The output may be clear content:
// it is wiped when a failure drops it.
using ReadFn = int (*)(TnPkcs7Object*, const unsigned char*, uint32_t, uint32_t*, unsigned char*, uint32_t, uint32_t*);
std::string TwoCallRead(TnPkcs7Object* handle, ReadFn call, const unsigned char* data, size_t length)
{
    auto n = static_cast<uint32_t>(length);
    uint32_t first = 0, needed = 0;
    int status = call(handle, data, n, &first, nullptr, 0, &needed);
    if (status == 0) {
        // Success without output must still mean that the whole input was taken, or the rest would
        // be lost without notice.
        if (first != n) General();
        return {};
    }
    if (status != TN_ERROR_BUFFER_TOO_SMALL) throw ToskException(status, 0);
    // A buffer reported as too small while 0 bytes are needed is a contradiction, and a second
    // call could not do better.
    if (needed == 0) General();
    std::string out = OutputOf(needed);
    try {
        uint32_t second = 0, produced = 0;
        // With 100 bytes of input of which the first call took 60, the second gets data + 60 and a
        // length of 40. If the first took all 100, the second gets a null pointer and length 0 and
        // only delivers the output.
        const unsigned char* rest = first < n ? data + first : nullptr;
        Check(call(handle, rest, n - first, &second, Bytes(out), needed, &produced));
        if (first + second != n) General();
        out.resize(produced);
    } catch (...) {
        ToskWipe(out);
        throw;
    }
    return out;
}

void RequireStarted(bool started)
{
    if (!started) throw std::logic_error("the stream has not been started");
}

void RequireNotStarted(bool started)
{
    if (started) throw std::logic_error("the stream was started already");
}

}  // namespace

// ---- ToskPkcs7 ----

ToskPkcs7::ToskPkcs7(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib) : ToskContext(lib), handle_(handle) {}

ToskPkcs7::~ToskPkcs7()
{
    // The handle is null after SelectAes256 has given it up, and then there is nothing to destroy.
    if (handle_) TnDestroyPkcs7Object(&handle_);
}

void ToskPkcs7::SetParam(TnParamFunction param, void* info)
{
    Check(TnSetPkcs7Param(handle_, param, info));
}

void* ToskPkcs7::GetParam(TnParamFunction param)
{
    void* out = nullptr;
    Check(TnGetPkcs7Param(handle_, param, &out));
    return out;
}

// Passes the raw key bytes to the toolkit as the content key and refuses an empty key beforehand.
// The const_cast is needed because TnItem holds a non-const pointer.
void ToskPkcs7::SetContentKey(const std::string& key)
{
    if (key.empty()) General();
    TnItem item{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), static_cast<uint32_t>(key.size())};
    SetParam(TnPkcs7ParamSpecifiedSymKey, &item);
}

// Runs inside the constructors of derived classes. If it throws there, the already built ToskPkcs7
// base is still destroyed, and its destructor would destroy the handle. Clearing handle_ first
// prevents that, so after a failed construction the handle still belongs to whoever passed it in.
void ToskPkcs7::SelectAes256()
{
    try {
        SetParam(TnPkcs7ParamEnvAES256CBC, nullptr);
    } catch (...) {
        handle_ = nullptr;
        throw;
    }
}

// ---- EncryptedData ----

ToskPkcs7WriteEncryptedData::ToskPkcs7WriteEncryptedData(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskPkcs7(handle, lib)
{
    SelectAes256();
}

// Opens the stream and feeds data through WriteUpdate at once, so the result may already hold
// output that belongs at the front of the message. started_ is set only after the toolkit accepted
// the init, so no Update can follow a failed one.
std::string ToskPkcs7WriteEncryptedData::WriteInit(const std::vector<unsigned char>& data)
{
    RequireNotStarted(started_);
    Check(TnPkcs7WriteInit(GetPkcs7Object(), nullptr, nullptr, nullptr, nullptr));
    started_ = true;
    return WriteUpdate(data);
}

std::string ToskPkcs7WriteEncryptedData::WriteUpdate(const std::vector<unsigned char>& data)
{
    RequireStarted(started_);
    if (data.empty()) return {};
    return TwoCallWrite(GetPkcs7Object(), TnPkcs7WriteUpdate, data.data(), data.size());
}

// Goes to the toolkit even with empty data, unlike WriteUpdate, because closing the message can
// itself produce output. started_ stays set, so the object cannot be started again for a second
// message.
std::string ToskPkcs7WriteEncryptedData::WriteFinal(const std::vector<unsigned char>& data)
{
    RequireStarted(started_);
    return TwoCallWrite(GetPkcs7Object(), TnPkcs7WriteFinal, data.data(), data.size());
}

ToskPkcs7ReadEncryptedData::ToskPkcs7ReadEncryptedData(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskPkcs7(handle, lib)
{
}

std::string ToskPkcs7ReadEncryptedData::ReadInit(const std::vector<unsigned char>& data)
{
    RequireNotStarted(started_);
    Check(TnPkcs7ReadInit(GetPkcs7Object()));
    started_ = true;
    return ReadUpdate(data);
}

std::string ToskPkcs7ReadEncryptedData::ReadUpdate(const std::vector<unsigned char>& data)
{
    RequireStarted(started_);
    if (data.empty()) return {};
    std::string out = TwoCallRead(GetPkcs7Object(), TnPkcs7ReadUpdate, data.data(), data.size());
    // total_ counts the clear bytes handed out, not the input bytes; ReadFinal adds its share to
    // the same sum.
    total_ += out.size();
    return out;
}

std::string ToskPkcs7ReadEncryptedData::ReadFinal(const std::vector<unsigned char>& data)
{
    RequireStarted(started_);
    std::string out = TwoCallRead(GetPkcs7Object(), TnPkcs7ReadFinal, data.data(), data.size());
    total_ += out.size();
    return out;
}

// ---- the envelope writer ----

ToskPkcs7WriteEnvelopeIBE::ToskPkcs7WriteEnvelopeIBE(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskPkcs7(handle, lib)
{
    SelectAes256();
}

// Takes a list once; null or a second list throws. recipients_ is assigned last, so another list
// can be tried after the toolkit refused one, and it shares ownership of the list whose raw handle
// the toolkit was given.
void ToskPkcs7WriteEnvelopeIBE::SetRecipients(const std::shared_ptr<ToskIdentityList>& recipients)
{
    if (!recipients || recipients_) General();
    SetParam(TnPkcs7ParamRecipientList, recipients->Handle());
    recipients_ = recipients;
}

std::string ToskPkcs7WriteEnvelopeIBE::Write(const std::string& content)
{
    Check(TnPkcs7WriteInit(GetPkcs7Object(), nullptr, nullptr, nullptr, nullptr));
    return TwoCallWrite(GetPkcs7Object(), TnPkcs7WriteFinal, reinterpret_cast<const unsigned char*>(content.data()),
                        content.size());
}

// ---- the envelope reader ----

ToskPkcs7ReadEnvelopedData::ToskPkcs7ReadEnvelopedData(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskPkcs7(handle, lib)
{
}

// Runs the toolkit up to the point where it must know the recipient. Two things are kept for
// DecryptContent: the whole envelope for the way with a known key, and the unread tail for the way
// through a recipient. An empty envelope is ignored and changes nothing.
void ToskPkcs7ReadEnvelopedData::ReadRecipients(const std::string& envelope)
{
    if (envelope.empty()) return;
    envelope_ = envelope;
    if (!started_) {
        Check(TnPkcs7ReadInit(GetPkcs7Object()));
        started_ = true;
    }
    if (recipientsKnown_) return;
    uint32_t consumed = 0, needed = 0;
    int status = TnPkcs7ReadFinal(GetPkcs7Object(), reinterpret_cast<const unsigned char*>(envelope.data()),
                                  static_cast<uint32_t>(envelope.size()), &consumed, nullptr, 0, &needed);
    // Being asked for a recipient is the one expected outcome, so even status 0 is an error here.
    // The bound on consumed keeps substr from throwing std::out_of_range.
    if (status != TN_ERROR_CHOOSE_RECIPIENT || consumed > envelope.size()) General();
    // Of a 500 byte envelope with 180 bytes consumed, the last 320 are kept; the toolkit object
    // has already taken the first 180 and must not get them twice.
    remainder_ = envelope.substr(consumed);
    recipientsKnown_ = true;
}

// Returns -1 while the recipients are not known or the toolkit gives no list, which keeps that
// case apart from a list with 0 entries.
int ToskPkcs7ReadEnvelopedData::RecipientCount()
{
    if (!recipientsKnown_) return -1;
    auto* list = static_cast<TnIdentityList*>(GetParam(TnPkcs7ParamRecipientList));
    if (!list) return -1;
    return static_cast<int>(ToskIdentityList::Count(list));
}

void ToskPkcs7ReadEnvelopedData::SetRecipientIndex(int index)
{
    TnPkcs7RecipientIndex choice{static_cast<uint32_t>(index), nullptr, nullptr, nullptr};
    SetParam(TnPkcs7ParamRecipientIndex, &choice);
    recipientChosen_ = true;
}

void ToskPkcs7ReadEnvelopedData::SetKnownContentKey(const std::string& key)
{
    if (key.empty()) General();
    knownKey_ = ToskSecretFrom(key);
}

// Decrypts in order to learn the size, so it can throw like Content. It gives -1 when neither a
// recipient nor a key is set; with a known key but no ReadRecipients before it, DecryptContent
// does nothing and the size is 0.
int ToskPkcs7ReadEnvelopedData::ContentSize()
{
    if (!recipientChosen_ && knownKey_.empty()) return -1;
    DecryptContent();
    return static_cast<int>(content_.size());
}

std::string ToskPkcs7ReadEnvelopedData::Content()
{
    if (!recipientChosen_ && knownKey_.empty()) General();
    DecryptContent();
    return std::string(content_.begin(), content_.end());
}

// Does its work once. decrypted_ is set last, so a failure that throws leaves it false and the
// next call tries again. A known key takes precedence over a chosen recipient.
void ToskPkcs7ReadEnvelopedData::DecryptContent()
{
    if (!recipientsKnown_ || decrypted_) return;
    if (!knownKey_.empty()) {
        DecryptWithKnownKey();
    } else {
        auto* data = reinterpret_cast<const unsigned char*>(remainder_.data());
        auto length = static_cast<uint32_t>(remainder_.size());
        uint32_t consumed = 0, needed = 0;
        int status = TnPkcs7ReadFinal(GetPkcs7Object(), data, length, &consumed, nullptr, 0, &needed);
        // Status 0 from the sizing call means that no output is waiting, and content_ stays as it
        // is.
        if (status != 0) {
            if (status != TN_ERROR_BUFFER_TOO_SMALL) throw ToskException(status, 0);
            ToskSecretBytes out(needed);
            if (out.size() != needed) General();
            uint32_t second = 0, produced = 0;
            Check(TnPkcs7ReadFinal(GetPkcs7Object(), consumed < length ? data + consumed : nullptr, length - consumed,
                                   &second, out.data(), needed, &produced));
            out.resize(produced);
            content_ = std::move(out);
        }
    }
    decrypted_ = true;
}

// Needs no recipient: it takes the envelope apart, builds a cipher from the algorithm identifier
// found in it and a key from knownKey_, and decrypts the content directly. It works on envelope_
// because remainder_ lacks the consumed front part.
void ToskPkcs7ReadEnvelopedData::DecryptWithKnownKey()
{
    std::shared_ptr<ToskLib> lib = Library();
    if (!lib) General();
    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    if (!list) General();
    // The 1 passed to the call below is the length of this array; the two must change together.
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    uint32_t inner = 0, algIdLength = 0, encryptedLength = 0;
    const unsigned char *algId = nullptr, *encrypted = nullptr;
    Check(TnGetPkcs7EnvelopedDataElements(lib->LibCtx(), reinterpret_cast<const unsigned char*>(envelope_.data()),
                                          static_cast<uint32_t>(envelope_.size()), decoders, 1, &inner, list->Handle(),
                                          &algId, &algIdLength, &encrypted, &encryptedLength));
    if (encryptedLength == 0) General();
    std::shared_ptr<ToskAlgorithmAES> cipher =
        lib->NewAlgorithmFromDer(std::string(reinterpret_cast<const char*>(algId), algIdLength));
    std::shared_ptr<ToskKeyDefault> key = lib->NewDefaultKey();
    if (!cipher || !key) General();
    TnItem keyItem{knownKey_.data(), static_cast<uint32_t>(knownKey_.size())};
    Check(TnSetKeyParam(key->Handle(), TnKeyParamAES, &keyItem));
    if (TnDecryptInit(cipher->Handle(), key->Handle()) != 0) General();
    uint32_t needed = 0;
    int status = TnDecryptFinal(cipher->Handle(), nullptr, encrypted, encryptedLength, nullptr, 0, &needed);
    // Status 0 is wrong here too, since the encrypted bytes are not empty and must ask for room.
    // It is replaced so that the exception does not carry the success value.
    if (status != TN_ERROR_BUFFER_TOO_SMALL) throw ToskException(status == 0 ? TN_ERROR_GENERAL : status, 0);
    ToskSecretBytes out(needed);
    if (out.size() != needed) General();
    uint32_t produced = 0;
    // Passes the whole ciphertext again: TnDecryptFinal reports no consumed count, unlike the PKCS
    // #7 read calls.
    Check(TnDecryptFinal(cipher->Handle(), nullptr, encrypted, encryptedLength, out.data(), needed, &produced));
    out.resize(produced);
    content_ = std::move(out);
}

// ---- algorithm and key objects ----

ToskAlgorithm::ToskAlgorithm(TnAlgorithmObject* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskContext(lib), handle_(handle)
{
}

ToskAlgorithm::~ToskAlgorithm()
{
    if (handle_) TnDestroyAlgorithmObject(&handle_);
}

ToskAlgorithmAES::ToskAlgorithmAES(TnAlgorithmObject* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskContext(lib), handle_(handle)
{
}

ToskAlgorithmAES::~ToskAlgorithmAES()
{
    if (handle_) TnDestroyAlgorithmObject(&handle_);
}

ToskKeyDefault::ToskKeyDefault(TnKeyObject* handle, const std::shared_ptr<ToskLib>& lib) : handle_(handle), lib_(lib) {}

ToskKeyDefault::~ToskKeyDefault()
{
    if (handle_) TnDestroyKeyObject(&handle_);
}

void ToskKeyDefault::SetAESKey(const std::string& key)
{
    TnItem item{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), static_cast<uint32_t>(key.size())};
    Check(TnSetKeyParam(handle_, TnKeyParamAES, &item));
}

void ToskKeyDefault::SetHMACKey(const std::string& key)
{
    TnItem item{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), static_cast<uint32_t>(key.size())};
    Check(TnSetKeyParam(handle_, TnKeyParamHMAC, &item));
}
