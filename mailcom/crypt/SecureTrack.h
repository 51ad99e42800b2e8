// The secure track of an outgoing message: the stages that turn a composed message into a
// protected one in the temporary message (or into another track), and the worker thread that
// runs them behind a cancellable progress dialog while the host's thread serves the worker's
// calls into the host's objects.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "adapters/KrUserAdapters.h"
#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrStored.h"

namespace krcom2 {

inline constexpr char16_t kEncryptCaption[] = u"Orvanta Postvane";
inline constexpr char16_t kDefaultMarkerName[] = u"X-Orvanta";
inline constexpr char16_t kDefaultMarkerValue[] = u"encrypt";

// Three texts and the answer the brand queries gave: S_OK, S_FALSE (no brand) or E_FAIL (never
// collected, or the query failed).
struct BrandRecord {
    std::optional<std::u16string> first, second, third;
    HRESULT result = E_FAIL;
};

// What a run of the secure track hands back besides its track.
struct SecureTrackOutput {
    bool keptProtected = false;  // the person kept a protected attachment whose decryption failed
    std::u16string headerName = kDefaultMarkerName;
    std::u16string headerValue = kDefaultMarkerValue;
    std::u16string signerDistrict;
    BrandRecord policyBrand;   // brand, locale, charset
    BrandRecord messageBrand;  // brand, charset, locale
};

// Stage numbers of the progress callback: 4 sender, 6 recipients, 7 attachments, 8 encryption,
// 9 a question follows (hide the progress).
using ProgressCallback = void (*)(int stage, void* context);

struct SecureTrackInput {
    IComposedMessage* composed = nullptr;
    ITemporaryMessage* temporary = nullptr;
    KrmEncryptionTrack track = krmEncryptionTrackSecure;
    std::shared_ptr<KrUserEncryptMsgImpl> user;
    IPluginUser* prompts = nullptr;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<KrStored::Policy> policy;  // may be empty
    HANDLE cancelEvent = nullptr;
    bool flagSecure = false;
    bool blindCopy = false;
    ProgressCallback progress = nullptr;
    void* progressContext = nullptr;
};

// Runs every stage on the calling thread and answers the final track. Failures the stages know
// become questions and tracks; any other exception leaves the function.
KrmEncryptionTrack EncryptComposedMessageToTemporary(const SecureTrackInput& in, SecureTrackOutput& out);

// What the worker and its dialog hand back.
struct WorkerOutcome {
    KrmEncryptionTrack track = krmEncryptionTrackCancelled;
    bool cancelled = false;  // Cancel was pressed in the progress dialog
    bool outOfRoom = false;  // a write of the protected form found its disk full
    SecureTrackOutput output;
};

// Runs the secure track on a worker thread of its own apartment while this thread shows the
// progress dialog, owned by `owner`. `callerUser` is this thread's engine user object: the dialog
// owns its prompts while it is up. A worker that throws answers track 9; a dialog that cannot be
// opened ends the worker before it runs and answers track 9 too.
WorkerOutcome RunEncryptionWorker(IComposedMessage* composed, ITemporaryMessage* temporary, KrmEncryptionTrack track,
                                  const std::shared_ptr<KrUser>& pluginUserObject,
                                  const std::shared_ptr<KrUserEncryptMsgImpl>& callerUser, HWND owner,
                                  IPluginUser* prompts, const std::shared_ptr<KrStored>& store,
                                  const std::shared_ptr<KrStored::Policy>& policy, bool flagSecure, bool blindCopy);

// How long the progress picture shows a frame whose delay is `hundredths` of a second: the delay
// itself above 4 hundredths, else 100 ms.
int PictureFrameDelayMs(int hundredths);

// Addresses of a composed message with enclosing apostrophes stripped.
std::u16string StripApostrophes(std::u16string address);
std::vector<std::u16string> ToAddresses(IComposedMessage* message);
std::vector<std::u16string> CcAddresses(IComposedMessage* message);
std::vector<std::u16string> BccAddresses(IComposedMessage* message);
// Text in the ANSI code page (up to the first NUL).
std::string Ansi(const std::u16string& text);

}  // namespace krcom2
