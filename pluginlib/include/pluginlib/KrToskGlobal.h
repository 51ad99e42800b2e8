// Driving the object layer's streaming readers through a protected message or file, written once
// for every reader class: feed the input in small pieces until the reader asks which recipient
// decrypts (giving back what it did not take), choose the recipient and make sure its key is held
// (asking the person whether to retry while the key server cannot be reached), feed the rest and
// collect the plain output, and grade the signature.
//
// A reader class provides Update (input, length, consumed out) returning the bytes produced into
// Output() (it may take less than the whole input: the rest is offered again), ReadFinal (length
// out), FillSlate, SetRecipientIndex, SignerName, SignerDistrict, MessageTime and Verify; reading
// is started with StartReading(reader) for the classes that have a read start of their own.
//
// Signature codes: 0 not graded, 1 authentic, 2 fraudulent, 3 unverifiable; severity runs
// 1 < 3 < 2, and a grade in a result message is only ever replaced by a more severe one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrIdentityPicker.h"
#include "pluginlib/KrIdentityPrinter.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "tn/status.h"
#include "tn/time.h"

class KrStored;

// The read start of the protected-file reader (TnLeafvaneReadInit); a refusal is thrown as
// ToskException.
void StartReading(ToskFileReader& reader);
// The read start of the page readers (ToskQLNReader::ReadInit).
void StartReading(ToskQLNReader& reader);

namespace krtoskglobal {

inline constexpr uint32_t kChoiceFeed = 29;
inline constexpr uint32_t kRemainingFeed = 2048;
inline constexpr int64_t kBeforeSigning = 3600;
inline constexpr int64_t kAfterSigning = 1209600;

enum SignatureCode : int32_t {
    kSignatureNotGraded = 0,
    kSignatureAuthentic = 1,
    kSignatureFraudulent = 2,
    kSignatureUnverifiable = 3,
};

// The logger of the free functions.
LONG Logger();
void Log(int level, const std::string& text);

// Statuses after which the person is asked whether to try the key server again: while preparing
// the key, and while telling the reader the choice.
bool IsPreparationNetworkStatus(int status);
bool IsChoiceNetworkStatus(int status);

// Asks the person whether to try again; with no one to ask the failure goes on. Throws
// KrUserCancelledException when the person declines.
void AskRetryOrThrow(const ToskException& failure, const std::shared_ptr<KrUser>& user, const char* retryLine);

// The grade of a set of verify-failure reasons, a signing time (Unix seconds, UTC), the signer and
// the received message's senders and time (received time 0: no window check; no senders: no
// sender check).
int32_t GradeSignature(std::set<uint32_t> failures, int64_t signingTime, const std::string& signer,
                       const KrStringList& senders, uint64_t receivedTime, LONG logger);

// What a result message graded `existing` takes of a new grade: the grade to write, or 0 to keep.
int32_t SignatureCodeToWrite(int32_t existing, int32_t graded);

// Picks the recipient over the slate and prepares its key; answers the chosen slot of the
// reader's recipient list.
uint32_t PickAndPrepare(const std::shared_ptr<ToskIdentitySlate>& slate, const std::shared_ptr<KrUser>& user,
                        const std::shared_ptr<KrStored>& store);

// A reader may take less than it is offered: it can hand out output it held back before taking
// more, or stop at the end of its own content. What it leaves is offered again, so no byte is
// skipped; a call that takes nothing and gives nothing would never end, and is refused as input
// the reader does not take. Every produced byte goes to the sink; `taken` counts the bytes taken,
// also when a call throws (readers set what they took before they throw).
template <class Reader, class Sink>
void OfferPiece(Reader& reader, const unsigned char* piece, uint32_t length, uint32_t& taken, Sink&& sink)
{
    taken = 0;
    while (taken < length) {
        uint32_t consumed = 0;
        try {
            reader.Update(piece + taken, length - taken, &consumed);
        } catch (const ToskException&) {
            taken += std::min(consumed, length - taken);
            throw;
        }
        taken += std::min(consumed, length - taken);
        const uint32_t produced = reader.Output() ? reader.Produced() : 0;
        if (produced > 0) sink(reader.Output(), produced);
        if (consumed == 0 && produced == 0) throw ToskException(TN_ERROR_INVALID_INPUT_LENGTH, Logger());
    }
}

}  // namespace krtoskglobal

// Feeds 29-byte pieces until the reader asks for the recipient choice or the input ends; the bytes
// of the last piece that the reader did not take go back to the input. Readers give no plain
// output before a recipient is chosen (the content key comes with the choice), so none is kept.
template <class Reader>
void UpdateReaderUntilRecipientChoiceEvent(std::shared_ptr<Reader> reader, std::shared_ptr<KrInputStream> input)
{
    using namespace krtoskglobal;
    Log(4, "UpdateReaderUntilRecipientChoiceEvent: Entering...");
    Log(5, "UpdateReaderUntilRecipientChoiceEvent: Read Stream in chuncks of 29 bytes at a time and update reader...");
    unsigned char piece[kChoiceFeed];
    for (;;) {
        const uint32_t read = input->ReadBytes(piece, kChoiceFeed);
        if (read == 0) {
            Log(5, "UpdateReaderUntilRecipientChoiceEvent: Read 0 bytes. Must be done. breaking out of the loop");
            break;
        }
        uint32_t taken = 0;
        try {
            OfferPiece(*reader, piece, read, taken, [](const unsigned char*, uint32_t) {});
            continue;
        } catch (const ToskException& e) {
            if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) {
                Log(2, "UpdateReaderUntilRecipientChoiceEvent: error on UpdateRead. Not TN_ERROR_CHOOSE_RECIPIENT");
                throw;
            }
            Log(5, "UpdateReaderUntilRecipientChoiceEvent: TN_ERROR_CHOOSE_RECIPIENT error received.");
        }
        if (taken < read) {
            Log(5, "UpdateReaderUntilRecipientChoiceEvent: Unwind unread bytes");
            input->UnreadBytes(read - taken);
            Log(5, "UpdateReaderUntilRecipientChoiceEvent: Done unwinding unread bytes");
        }
        break;
    }
    Log(5, "UpdateReaderUntilRecipientChoiceEvent: Done Updating reader from the stream");
    Log(4, "UpdateReaderUntilRecipientChoiceEvent: Leaving...");
}

// Chooses the recipient among the reader's, makes sure its key is held and tells the reader.
template <class Reader>
void PickRecipientInReader(std::shared_ptr<Reader> reader, std::shared_ptr<KrUser> user,
                           std::shared_ptr<KrStored> store)
{
    using namespace krtoskglobal;
    Log(4, "PickRecipientInReader: Entering...");
    auto slate = std::make_shared<ToskIdentitySlate>();
    Log(5, "PickRecipientInReader: Created new Identity Slate");
    reader->FillSlate(*slate);
    Log(5, "PickRecipientInReader: Filled Identity Slate");
    const uint32_t chosen = PickAndPrepare(slate, user, store);
    Log(5, "PickRecipientInReader: Make the choice known to the reader");
    for (;;) {
        try {
            reader->SetRecipientIndex(chosen);
            Log(5, "PickRecipientInReader: Successfully set the Identity choice to the reader");
            break;
        } catch (const ToskException& e) {
            if (!IsChoiceNetworkStatus(e.Code())) {
                Log(2, FormatString("PickRecipientInReader: Unknow error %d. Rethrow", e.Code()));
                throw;
            }
            Log(5, "PickRecipientInReader: Network error when setting the choice to the reader. Ack the user");
            AskRetryOrThrow(e, user, "PickRecipientInReader: User wants retry");
        }
    }
    Log(4, "PickRecipientInReader: Leaving...");
}

namespace krtoskglobal {

// The remaining-data feed into any sink of bytes.
template <class Reader, class Sink>
void FeedUntilDone(Reader& reader, KrInputStream& input, Sink&& sink)
{
    unsigned char piece[kRemainingFeed];
    for (;;) {
        const uint32_t read = input.ReadBytes(piece, kRemainingFeed);
        if (read == 0) break;
        uint32_t taken = 0;
        OfferPiece(reader, piece, read, taken, sink);
    }
    uint32_t length = 0;
    const unsigned char* last = reader.ReadFinal(&length);
    if (last && length != 0) sink(last, length);
}

}  // namespace krtoskglobal

// Feeds the rest in 2048-byte pieces and writes every produced byte to the output.
template <class Reader>
void UpdateReaderUntilDone(std::shared_ptr<Reader> reader, std::shared_ptr<KrInputStream> input,
                           std::shared_ptr<KrOutputStream> output)
{
    using namespace krtoskglobal;
    Log(4, "UpdateReaderUntilDone: Entering...");
    Log(5, "UpdateReaderUntilDone: Feed data into reader as 2048 bytes chucks");
    FeedUntilDone(*reader, *input,
                  [&](const unsigned char* bytes, uint32_t count) { output->WriteBytes(bytes, count); });
    Log(4, "UpdateReaderUntilDone: Leaving...");
}

// The same feed into a standard stream, without log lines.
template <class Reader>
void UpdateReaderUntilDoneToStream(std::ostream& stream, std::shared_ptr<Reader> reader,
                                   std::shared_ptr<KrInputStream> input)
{
    krtoskglobal::FeedUntilDone(*reader, *input, [&](const unsigned char* bytes, uint32_t count) {
        stream.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    });
}

// A whole input into the output: read start, the choice feed, the pick, the remaining feed.
template <class Reader>
void GetOutputFromInput(std::shared_ptr<KrOutputStream> output, std::shared_ptr<KrInputStream> input,
                        std::shared_ptr<KrUser> user, std::shared_ptr<KrStored> store, std::shared_ptr<Reader> reader)
{
    using namespace krtoskglobal;
    Log(4, "GetOutputFromInput: Entering & InitRead...");
    StartReading(*reader);
    Log(5, "GetOutputFromInput: Done InitRead...");
    UpdateReaderUntilRecipientChoiceEvent(reader, input);
    Log(5, "GetOutputFromInput: Done UpdateReaderUntilRecipientChoiceEvent...");
    PickRecipientInReader(reader, user, store);
    Log(5, "GetOutputFromInput: PickedRecipientInReader");
    UpdateReaderUntilDone(reader, input, output);
    Log(5, "GetOutputFromInput: Done Updating Remaining data, got the output, so leaving");
}

// The grade (1, 2 or 3) of what the reader has read; received may be empty.
template <class Reader>
int32_t GetSignatureCodeFromReader(std::shared_ptr<Reader> reader, std::shared_ptr<KrReceivedMessage> received,
                                   LONG logger)
{
    TnTime signing{};
    reader->MessageTime(signing);
    std::set<uint32_t> failures = reader->Verify(signing);
    KrStringList senders;
    uint64_t receivedTime = 0;
    if (received) {
        senders = received->SenderAddresses();
        receivedTime = received->ReceivedTime();
    }
    // The toolkit gives the signing time in UTC.
    return krtoskglobal::GradeSignature(std::move(failures), UnixTimeFromTnTime(signing), reader->SignerName(), senders,
                                        receivedTime, logger);
}

// Writes the display text of the grade `code` (already in the sink) for the sender, and the
// reader's signer address and district (also in its printable form) into the result message.
template <class Reader>
void WriteSignatureTextAndSignerToSink(const std::shared_ptr<KrArchivedMessage>& sink,
                                       const std::shared_ptr<Reader>& reader, const std::u16string& sender,
                                       const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrStored>& store,
                                       int32_t code, LONG logger)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    auto debug = [&](const std::string& text) {
        if (log.IsDebugEnabled(logger)) log.Debug(logger, "UpdateSignatureCodeAndMessageInSinkFromReader: " + text);
    };
    const std::u16string message = code == krtoskglobal::kSignatureAuthentic    ? user->AuthenticMessageText(sender)
                                   : code == krtoskglobal::kSignatureFraudulent ? user->FraudulentMessageText(sender)
                                                                                : user->UnverifiableMessageText(sender);
    debug("Sinking new signature message = " + KrBase::UTF8StringFromW(message) + ".");
    sink->SetSignatureMessage(message);
    debug("Sinking signer's address.");
    sink->SetSignerAddress(KrBase::WStringFromUTF8(reader->SignerName()));
    debug("Sinking signer's district.");
    const std::u16string district = KrBase::WStringFromUTF8(reader->SignerDistrict());
    sink->SetSigningDistrict(district);
    debug("Sinking the printable signer district.");
    std::u16string printed = district;
    try {
        auto printer = std::make_shared<KrIdentityPrinterImpl>();
        printer->SetStored(store);
        printer->SetUser(user);
        printed = printer->PrintDistrictName(district);
    } catch (...) {
        printed = district;
    }
    sink->SetPrintedSigningDistrict(printed);
}

// Grades the signature and, when the result message takes the new grade, writes it with its
// display text and the signer's address and district. received may be empty; user must be given.
template <class Reader>
void UpdateSignatureCodeAndMessageInSinkFromReader(std::shared_ptr<KrArchivedMessage> sink,
                                                   std::shared_ptr<Reader> reader,
                                                   std::shared_ptr<KrReceivedMessage> received,
                                                   std::shared_ptr<KrUser> user, std::shared_ptr<KrStored> store,
                                                   LONG logger)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    auto line = [&](int level, const std::string& text) {
        const std::string full = "UpdateSignatureCodeAndMessageInSinkFromReader: " + text;
        if (level <= 2 && log.IsErrorEnabled(logger)) log.Error(logger, full);
        if (level == 3 && log.IsWarnEnabled(logger)) log.Warn(logger, full.c_str());
        if (level == 4 && log.IsInfoEnabled(logger)) log.Info(logger, full.c_str());
        if (level >= 5 && log.IsDebugEnabled(logger)) log.Debug(logger, full);
    };
    line(4, "Entering.");
    int32_t code = krtoskglobal::kSignatureNotGraded;
    try {
        const int32_t existing = sink->SignatureCode();
        int32_t graded = existing;
        if (existing == 0 || existing == 1 || existing == 3) {
            line(5, "Retrieving signature code from reader.");
            graded = GetSignatureCodeFromReader(reader, received, logger);
        }
        code = krtoskglobal::SignatureCodeToWrite(existing, graded);
    } catch (const ToskException& e) {
        line(3, FormatString("Ignoring unexpected ToskException = %ld.", static_cast<long>(e.Code())));
        code = 0;
    } catch (...) {
        line(3, "Ignoring unexpected exception.");
        code = 0;
    }
    if (code == 0) {
        line(5, "Existing signature code is correct.");
        line(4, "Exiting.");
        return;
    }
    line(5, FormatString("Sinking new signature code = %ld.", static_cast<long>(code)));
    sink->SetSignatureCode(code);
    std::u16string sender;
    if (received) {
        KrStringList senders = received->SenderAddresses();
        if (!senders.empty()) sender = senders.front();
    }
    WriteSignatureTextAndSignerToSink(sink, reader, sender, user, store, code, logger);
    line(4, "Exiting.");
}
