/*
 * Makes protected files or armour in a single final call and reads them back through a mail or
 * file reader, recording the outcome in an Opened. Writing keeps the first error, asks for the
 * output size and then produces the bytes. Reading is a loop that offers input in pieces, advances
 * by what the reader took, and repeats a call after growing the buffer or answering the recipient
 * question. File name, signer and verification are looked up only once the final read has
 * succeeded. Readers come from the two New functions, already read-initialised, and the caller
 * destroys them.
 */
#include "lvworld.h"

#include "ibe/postvane/common/pvobj.h"
#include "pvarmour.h"
#include "tn/certvfy.h"
#include "tn/identity.h"
#include "tn/pkcs7.h"

namespace satest {

namespace {

// The family must match the object's real type, because kFile leads to an unchecked downcast.
int Call(Family family, bool final, TnPostvaneObject* o, const unsigned char* in, uint32_t n, uint32_t* taken,
         unsigned char* out, uint32_t size, uint32_t* produced)
{
    if (family == Family::kMail)
        return (final ? TnPostvaneReadFinal : TnPostvaneReadUpdate)(o, in, n, taken, out, size, produced);
    auto* file = static_cast<TnLeafvaneObject*>(o);
    return (final ? TnLeafvaneReadFinal : TnLeafvaneReadUpdate)(file, in, n, taken, out, size, produced);
}

int Get(Family family, TnPostvaneObject* o, TnParamFunction mail, TnParamFunction file, void* out)
{
    return family == Family::kMail ? TnGetPostvaneParam(o, mail, out)
                                   : TnGetLeafvaneParam(static_cast<TnLeafvaneObject*>(o), file, out);
}

}  // namespace

Bytes ProtectV1(World& w, const Signer& signer, const std::vector<TnIdentityObject*>& to, const Bytes& content,
                const char* fileName, int* status, bool armour, bool aes)
{
    TnLeafvaneObject* writer = nullptr;
    *status = TnCreateLeafvaneObject(w.lib, TnLeafvaneImplWrite, nullptr, &writer);
    // Keeps the first nonzero status, so the caller sees the earliest failure and not one that
    // followed from it.
    auto step = [&](int s) {
        if (*status == 0) *status = s;
    };
    step(TnSetLeafvaneParam(writer, TnLeafvaneParamRecipientList, w.ListOf(to)));
    step(TnSetLeafvaneParam(writer, TnLeafvaneParamSenderId, signer.identity));
    if (aes) step(TnSetLeafvaneParam(writer, TnLeafvaneParamAES128CBC, nullptr));
    if (fileName) step(TnSetLeafvaneParam(writer, TnLeafvaneParamFileName, const_cast<char*>(fileName)));
    step(TnLeafvaneWriteInit(writer, w.policy, w.storage, nullptr, w.random));
    if (*status == 0 && armour) pvtest::MakeArmourWriter(w.lib, writer, "Sent protected.");
    Bytes out;
    uint32_t needed = 0;
    if (*status == 0) {
        // A size query: with no output room the writer is expected to answer "buffer too small"
        // and put the size in needed, so that status counts as success. Plain success would mean
        // nothing to write and becomes -1.
        int s = TnLeafvaneWriteFinal(writer, nullptr, nullptr, uint32_t(content.size()), nullptr, 0, &needed);
        step(s == TN_ERROR_BUFFER_TOO_SMALL ? 0 : s == 0 ? -1 : s);
    }
    if (*status == 0) {
        out.resize(needed);
        uint32_t produced = 0;
        step(TnLeafvaneWriteFinal(writer, nullptr, content.data(), uint32_t(content.size()), out.data(), needed,
                                  &produced));
        // The queried size is only a bound, so the result is cut to what was really written.
        out.resize(produced);
    }
    TnDestroyLeafvaneObject(&writer);
    return out;
}

Opened ReadWith(World& w, TnPostvaneObject* reader, Family family, const Bytes& input,
                const std::function<size_t(size_t)>& pieces, uint32_t index, size_t outSize)
{
    Opened o;
    // At least one byte is allocated so that data() is a usable pointer even when the reader is
    // told the size is 0.
    Bytes buffer(std::max<size_t>(outSize, 1));
    size_t pos = 0;
    bool toFinal = false;
    for (long guard = 0;; ++guard) {
        // Ends the read with -2 if the reader keeps succeeding without ever finishing.
        if (guard > 100000000) {
            o.status = -2;
            return o;
        }
        size_t rest = input.size() - pos;
        // pieces is called twice for one position, so it must give the same answer both times.
        // With 10 bytes left and a piece of 7, this offers 7, then the remaining 3 as the last
        // piece.
        size_t piece = toFinal ? rest : std::min(rest, pieces(pos) ? pieces(pos) : rest);
        bool last = piece == rest;
        uint32_t taken = 0, produced = 0;
        int status = Call(family, last, reader, piece ? input.data() + pos : nullptr, uint32_t(piece), &taken,
                          buffer.data(), uint32_t(outSize), &produced);
        // Counted before the status is looked at, since a call that stops to ask for room or a
        // recipient may already have taken input.
        pos += taken;
        o.taken = pos;
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            // produced now holds the size asked for; one that already fits would repeat the same
            // call forever, so it ends with -3.
            if (produced <= outSize) {
                o.status = -3;
                return o;
            }
            outSize = produced;
            buffer.resize(outSize);
            continue;
        }
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            ++o.chooseCount;
            TnPkcs7RecipientIndex choice{index, w.policy, w.storage, nullptr};
            // A failure to set the choice replaces the status and ends the read below.
            status = family == Family::kMail ? TnSetPostvaneParam(reader, TnPostvaneParamRecipientIndex, &choice)
                                             : TnSetLeafvaneParam(static_cast<TnLeafvaneObject*>(reader),
                                                                  TnLeafvaneParamRecipientIndex, &choice);
            if (status == 0 && o.chooseCount < 4) continue;
        }
        if (status) {
            o.status = status;
            return o;
        }
        o.content.insert(o.content.end(), buffer.begin(), buffer.begin() + produced);
        if (last) break;
        // An update that took and gave nothing would be offered the same bytes again, so the whole
        // rest goes to read-final next.
        if (taken == 0 && produced == 0) toFinal = true;
    }
    o.status = 0;
    if (family == Family::kFile) {
        const char* name = nullptr;
        if (TnGetLeafvaneParam(static_cast<TnLeafvaneObject*>(reader), TnLeafvaneParamFileName, &name) == 0 && name)
            o.fileName = name;
    }
    TnIdentityList* signers = nullptr;
    TnIdentityObject* first = nullptr;
    TnEmailValidityInfo* email = nullptr;
    // Each call needs the result of the one before; if one fails, signer stays empty and the read
    // still counts as successful.
    if (Get(family, reader, TnPostvaneParamSignerList, TnLeafvaneParamSignerList, &signers) == 0 &&
        TnGetIdentityListIdentity(signers, 0, &first) == 0 &&
        TnGetIdentityParam(first, TnIdentityParam822Email, &email) == 0 && email) {
        o.signer = email->address;
    }
    o.verifyStatus =
        family == Family::kMail
            ? TnPostvaneVerify(reader, w.policy, w.storage, nullptr, w.verifier, nullptr, nullptr, &o.verified)
            : TnLeafvaneVerify(static_cast<TnLeafvaneObject*>(reader), w.policy, w.storage, nullptr, w.verifier,
                               nullptr, nullptr, &o.verified);
    if (o.verifyStatus) o.verified = -1;
    return o;
}

TnLeafvaneObject* NewLeafvaneReader(World& w, TnImplFunction impl)
{
    // Static, so the info outlives this call; the next call overwrites it.
    static TnPkcs7ReadInfo info;
    info = w.ReadInfo();
    TnLeafvaneObject* reader = nullptr;
    EXPECT_EQ(TnCreateLeafvaneObject(w.lib, impl, &info, &reader), 0);
    if (reader) {
        EXPECT_EQ(TnLeafvaneReadInit(reader), 0);
    }
    return reader;
}

TnPostvaneObject* NewPostvaneReader(World& w, TnImplFunction impl)
{
    static TnPkcs7ReadInfo info;
    info = w.ReadInfo();
    TnPostvaneObject* reader = nullptr;
    EXPECT_EQ(TnCreatePostvaneObject(w.lib, impl, &info, &reader), 0);
    if (reader) {
        EXPECT_EQ(TnPostvaneReadInit(reader), 0);
    }
    return reader;
}

}  // namespace satest
