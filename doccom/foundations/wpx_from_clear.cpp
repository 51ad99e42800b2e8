// The conversion of a clear stream into a protected file.
#include "doccom/KrWPXFromClear.h"

#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/KrThreadCancel.h"
#include "doccom/KrWipe.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"

namespace {

// Wipes the texts it is given when the scope ends, whichever way it ends.
template <class... Texts>
class WipeOnExit {
public:
    // The guard keeps references, so each text must be declared before it. Locals are destroyed in
    // reverse order, and the wipe then runs while the texts still exist.
    explicit WipeOnExit(Texts&... texts) : texts_(texts...) {}
    ~WipeOnExit()
    {
        std::apply([](auto&... text) { (KrWipeText(text), ...); }, texts_);
    }
    // A copy would wipe the same texts at the end of its own scope, while the original's scope may
    // still be using them.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::tuple<Texts&...> texts_;
};

}  // namespace

KrWPXFromClear::KrWPXFromClear(std::shared_ptr<ToskIdentity> sender, std::shared_ptr<KrStored> store,
                               std::list<std::shared_ptr<ToskIdentity>> recipients, std::istream* source,
                               uint32_t dataLength, std::u16string fileName, std::ostream* target,
                               std::u16string userName, std::u16string password)
    : sender_(std::move(sender)),
      store_(std::move(store)),
      recipients_(std::move(recipients)),
      source_(source),
      dataLength_(dataLength),
      fileName_(std::move(fileName)),
      target_(target),
      userName_(std::move(userName)),
      password_(std::move(password))
{
}

KrWPXFromClear::~KrWPXFromClear()
{
    // Covers an object destroyed without a run; Run wipes the password itself on every way out.
    KrWipeText(password_);
}

void KrWPXFromClear::Run(bool wpxWritten)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.KrWPXFromClear.Run");
    std::string utf8Password;
    // The key-server password, and its UTF-8 copy once made, live only as long as the run.
    WipeOnExit wipePassword(password_, utf8Password);
    // Checked after the guard is set up, so even a refused call wipes password_. The object cannot
    // supply the password to a second run.
    if (!wpxWritten) throw std::domain_error("Parameter wpxWritten in KrWPXFromClear cannot be FALSE");

    std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
    std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();
    if (!writer) throw std::bad_alloc();
    writer->SetSenderId(sender_);

    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    if (!list) throw std::bad_alloc();
    for (const auto& recipient : recipients_) list->Add(recipient);
    writer->SetRecipientList(list);

    writer->SetFileName(KrBase::UTF8StringFromW(fileName_));
    writer->SetDataLen(dataLength_);

    std::shared_ptr<ToskTransport> transport =
        lib->NewTransport(nullptr, static_cast<uint32_t>(store_->GetParamDownloadTransportTimeout()), 5);
    if (!transport) throw std::exception();
    // Without a user name the password is neither converted nor handed over, and utf8Password
    // stays empty.
    if (!userName_.empty()) {
        utf8Password = KrBase::UTF8StringFromW(password_);
        transport->SetUserPass(KrBase::UTF8StringFromW(userName_), utf8Password);
    }
    writer->SetTransport(transport);
    writer->SetStorage(store_->Storage());
    writer->WriteInit();

    auto put = [this](const unsigned char* bytes, uint32_t length) {
        // A piece may yield no output yet, which is not an error.
        if (!bytes || length == 0) return;
        target_->write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
        target_->flush();
    };
    // A short last read sets failbit along with eofbit, so the source must not throw on failbit.
    // For the target, either bit means lost output and ends the run with an exception.
    source_->exceptions(std::ios_base::badbit);
    target_->exceptions(std::ios_base::failbit | std::ios_base::badbit);

    std::string piece(kPieceSize, '\0');
    WipeOnExit wipePiece(piece);
    for (;;) {
        // Tested before each read, so a cancel waits for at most one piece. Output already written
        // stays in the target.
        if (IsThreadCancelRequested()) throw KrUserCancelledException();
        source_->read(piece.data(), static_cast<std::streamsize>(kPieceSize));
        const std::streamsize got = source_->gcount();
        // With two and a half pieces of data, the third read reports failure yet delivers half a
        // piece, which is encrypted before the loop ends. With exactly two, the third delivers
        // nothing and is skipped.
        if (got > 0) {
            writer->WriteUpdate(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<uint32_t>(got));
            put(writer->Output(), writer->Produced());
        }
        if (source_->eof() || source_->fail()) break;
    }
    uint32_t finalLength = 0;
    // Also reached for an empty source, with no WriteUpdate before it.
    const unsigned char* finalOutput = writer->WriteFinal(&finalLength);
    put(finalOutput, finalLength);

    // Set only after the final output is written: "report.v2.docx" gives "report_v2_docx.wpx". An
    // empty name leaves outputName_ as it was.
    if (!fileName_.empty()) {
        std::u16string name = fileName_;
        for (char16_t& c : name)
            if (c == u'.') c = u'_';
        outputName_ = name + u".wpx";
    }
}
