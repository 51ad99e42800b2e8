/*
 * Produces message armour from a page message and reads armour back, so that tests can compare the
 * two ends. Writing starts from a QLN object prepared for the recipients: it becomes the source of
 * a postvane writer, drained by updates and a final, or it is read directly for the raw index.
 * Reading pushes armour through a reader, answers its requests for a larger buffer or a recipient,
 * and then collects the header fields and the verification result. Failures on these paths come
 * back as a status. Armour can also be assembled by hand around a body that the caller supplies.
 */
#include "pv2fixture.h"

#include <algorithm>

#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/symmetric.h"

namespace pv2test {

Bytes WriteArmour(PageWorld& pw, TnIdentityList* recipients, const PageMessage& m, uint32_t format, size_t piece,
                  int* status, const std::function<void(TnPostvaneObject*)>& before, void* policy)
{
    Bytes out;
    // Declared before the writer that is created from it, so it outlives the writer when the
    // function returns.
    Qln qln;
    *status = PrepareMessage(pw, recipients, m, qln);
    if (*status) return out;
    Pv writer;
    // Keeps the first failure. The argument is evaluated before the test, so a call passed in here
    // still runs after an earlier failure; only its status is dropped.
    auto step = [&](int s) {
        if (*status == 0) *status = s;
    };
    step(TnCreatePostvaneObject(pw.world->lib, TnPostvane2ImplWriteFromQLN, static_cast<TnQLNObject*>(qln),
                                writer.out()));
    if (format) step(TnSetPostvaneParam(writer, TnPostvaneParamMessageFormat, &format));
    if (*status == 0 && before) before(writer);
    step(TnPostvaneWriteInit(writer, policy, nullptr, nullptr, pw.random));
    if (*status) return out;
    if (piece) {
        Bytes buffer(piece);
        // Update until a call writes nothing: the writer has pulled and encoded the whole index.
        // A call that needs more room (the header) gets it once.
        for (int guard = 0; guard < 10000000; ++guard) {
            uint32_t got = 0;
            Bytes larger;
            Bytes* into = &buffer;
            int s = TnPostvaneWriteUpdate(writer, nullptr, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got);
            if (s == TN_ERROR_BUFFER_TOO_SMALL && got > buffer.size()) {
                // The larger buffer serves this one retry. Later rounds go back to `piece` bytes,
                // so small output buffers stay under test after the header.
                larger.resize(got);
                into = &larger;
                s = TnPostvaneWriteUpdate(writer, nullptr, nullptr, 0, larger.data(), got, &got);
            }
            step(s);
            if (*status || got == 0) break;
            out.insert(out.end(), into->begin(), into->begin() + got);
        }
    }
    uint32_t need = 0, got = 0;
    int s = TnPostvaneWriteFinal(writer, nullptr, nullptr, 0, nullptr, 0, &need);
    // With no output buffer the final must answer "too small" and give the size. Success here is
    // unexpected too, so 0 is turned into -1.
    if (s != TN_ERROR_BUFFER_TOO_SMALL) step(s ? s : -1);
    Bytes rest(need);
    step(TnPostvaneWriteFinal(writer, nullptr, nullptr, 0, rest.data(), need, &got));
    if (*status == 0) out.insert(out.end(), rest.begin(), rest.begin() + got);
    return out;
}

Bytes RawIndex(PageWorld& pw, TnIdentityList* recipients, const PageMessage& m, int* status)
{
    Bytes out;
    Qln qln;
    *status = PrepareMessage(pw, recipients, m, qln);
    uint32_t raw = TN_QLN_FORMAT_RAW_INDEX;
    if (*status == 0) *status = TnSetQLNParam(qln, TnQLNParamMessageFormat, &raw);
    Bytes buffer(4096);
    while (*status == 0) {
        uint32_t got = 0;
        int s = TnQLNWriteUpdate(qln, nullptr, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got);
        // Leaves before the status is stored, so reaching the end of the stream counts as success
        // and *status stays 0.
        if (s == TN_ERROR_END_OF_STREAM) break;
        *status = s;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

namespace {

// The index of `who` among the reader's recipients, after TN_ERROR_CHOOSE_RECIPIENT.
int Choose(PageWorld& pw, TnPostvaneObject* reader, const std::string& who)
{
    TnIdentityList* list = nullptr;
    int s = TnGetPostvaneParam(reader, TnPostvaneParamRecipientList, &list);
    const uint32_t index = s == 0 ? IndexOf(list, who) : UINT32_MAX;
    // -2 marks a person who is not in the list, kept apart from a failure to fetch the list
    // itself.
    if (s == 0 && index == UINT32_MAX) return -2;
    TnPkcs7RecipientIndex choice{index, pw.world->policy, pw.world->storage, nullptr};
    return s ? s : TnSetPostvaneParam(reader, TnPostvaneParamRecipientIndex, &choice);
}

std::string Text(TnPostvaneObject* reader, TnParamFunction param)
{
    const char* text = nullptr;
    return TnGetPostvaneParam(reader, param, &text) == 0 && text ? text : "";
}

}  // namespace

ArmourRead ReadArmour(PageWorld& pw, const Bytes& armour, size_t feedPiece, const std::string& who, size_t outPiece)
{
    ArmourRead r;
    Pv reader;
    TnPkcs7ReadInfo info = pw.world->ReadInfo();
    r.status = TnCreatePostvaneObject(pw.world->lib, TnPostvane2ImplRead, &info, reader.out());
    if (r.status == 0) r.status = TnPostvaneReadInit(reader);
    // At least one byte, so outPiece 0 still gives the reader a real buffer to start from.
    Bytes buffer(std::max<size_t>(outPiece, 1));
    const size_t step = feedPiece ? feedPiece : std::max<size_t>(armour.size(), 1);
    size_t pos = 0;
    bool final = false;
    for (int guard = 0; r.status == 0 && guard < 100000000; ++guard) {
        const uint32_t n = uint32_t(std::min(step, armour.size() - pos));
        // The piece that reaches the end goes through read-final. With 10 bytes of armour and a
        // step of 4, and all input taken, the calls get 4, 4 and 2 bytes, the last one final.
        final = pos + n == armour.size();
        uint32_t taken = 0, got = 0;
        int s = (final ? TnPostvaneReadFinal : TnPostvaneReadUpdate)(reader, armour.data() + pos, n, &taken,
                                                                     buffer.data(), uint32_t(buffer.size()), &got);
        // Advances before the status is looked at, because input may have been taken even when the
        // call asks for room or a recipient; the next round must not feed it again.
        pos += taken;
        if (s == TN_ERROR_BUFFER_TOO_SMALL) {
            // A request that the present buffer already meets would repeat forever, so it ends the
            // read with -3.
            if (got <= buffer.size()) {
                r.status = -3;
                break;
            }
            buffer.resize(got);
            continue;
        }
        if (s == TN_ERROR_CHOOSE_RECIPIENT) {
            ++r.chooseCount;
            r.status = Choose(pw, reader, who);
            continue;
        }
        if (s) {
            r.status = s;
            break;
        }
        r.content.insert(r.content.end(), buffer.begin(), buffer.begin() + got);
        // A final that took only part of its input is followed by another round with the
        // remainder.
        if (final && taken == n) break;
    }
    if (r.status) return r;
    r.contentType = Text(reader, TnPostvaneParamContentType);
    r.characterSet = Text(reader, TnPostvaneParamCharacterSet);
    r.originalCharacterSet = Text(reader, TnPostvaneParamOriginalCharacterSet);
    TnGetPostvaneParam(reader, TnPostvaneParamVersion, &r.version);
    int verified = 0;
    // If the verify call itself fails, r.verified keeps its initial -1, distinct from any result
    // the call reports.
    if (TnPostvaneVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified) == 0)
        r.verified = verified;
    return r;
}

Bytes TextArmour(const Bytes& body, uint32_t version)
{
    TnLibCtx* lib = TheWorld().pw.world->lib;
    TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
    TnAlgorithmObject* coder = nullptr;
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &info, &coder), 0);
    EXPECT_EQ(TnEncodeInit(coder), 0);
    // Base64 turns 48 bytes into a line of 64 characters plus CRLF, 66 in all; twice the body plus
    // 16 gives 112, which leaves room for short bodies as well.
    Bytes text(body.size() * 2 + 16);
    uint32_t got = 0;
    EXPECT_EQ(
        TnEncodeFinal(coder, nullptr, body.data(), uint32_t(body.size()), text.data(), uint32_t(text.size()), &got), 0);
    TnDestroyAlgorithmObject(&coder);
    text.resize(got);
    const std::string v = std::to_string(version);
    Bytes out =
        B("-----BEGIN ORVANTA MESSAGE BLOCK V" + v + "-----\r\n-----BEGIN ORVANTA SECURE BLOCK V" + v + "-----\r\n");
    out.insert(out.end(), text.begin(), text.end());
    const Bytes end =
        B("-----END ORVANTA SECURE BLOCK V" + v + "-----\r\n-----END ORVANTA MESSAGE BLOCK V" + v + "-----\r\n");
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

}  // namespace pv2test
