/*
 * Asks the user of a mail plug-in how to go on when a message cannot be encrypted or decrypted as
 * wished, and turns the way a dialog ends into the answer the caller gets. Choice prompts are
 * data: a COM method passes its PromptRow to Prompt, and RunPrompt checks the encryption track,
 * builds the text, runs the dialog and maps its ending. Passwords, identities and the safe list
 * have dialogs of their own, and plain notices go through Box. The caption and parent window are
 * object state, so the host sets them before the first prompt.
 */
#include "user/CDefaultPluginUser.h"

#include <openssl/crypto.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "adapters/ComText.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "module/KrCOM2Module.h"
#include "user/DefaultPluginUserDialogs.h"
#include "user/UserResources.h"

namespace krcom2 {

// When a prompt is shown at all.
enum class Shown { kAlways, kNever, kSecureTrack, kInsecureTrack, kSecureOrInsecureTrack };
// How its text is made: composed with the track (nothing shown when that gives no text), plain
// with nothing shown when missing, or plain with an empty summary when missing.
enum class TextKind { kTrack, kPlainRequired, kPlain };

// One prompt of IPluginUser: what it shows and how each ending of its dialog answers. Answers are
// the values of the method's own enumeration.
struct PromptRow {
    // Labels the row for a reader; RunPrompt decides nothing by it.
    const char* name;
    // Checked against the track by ShownOn before any text is loaded, so a row with kNever needs
    // no texts or answers.
    Shown shown;
    TextKind kind;
    // Number of the main text for ServerText, or 0 in the rows that are never shown.
    unsigned text;
    unsigned first, second;  // action texts; 0 for none
    int defaultButton;       // 1 first, 2 second, 0 Cancel
    CDefaultPluginUserDlg::Icon icon;
    int initial;  // the answer before anything is shown, kept when nothing is
    // onOther covers whatever DoModal returns besides the two action buttons and IDCANCEL. The
    // choice constants below start at 1, so a 0 here is none of them.
    int onFirst, onSecond, onCancel, onOther;
    // Number of a text that replaces the Cancel button's label; 0 leaves the dialog's own label.
    unsigned cancelLabel = 0;
    // Offers the "don't ask again" box. RunPrompt stores the tick under one fixed registry value,
    // that of the flag-secure prompt, so a second row cannot set this without a value of its own.
    bool dontAsk = false;
    // The dialog template. It comes last, so a row that changes it must also spell out cancelLabel
    // and dontAsk.
    int dialog = IDD_PROMPT;
};

namespace {

using Dlg = CDefaultPluginUserDlg;
constexpr auto W = Dlg::kWarning;
constexpr auto E = Dlg::kError;
constexpr auto I = Dlg::kInformation;

// KrmContinueCancelChoice
constexpr int kCcContinue = 1, kCcCancel = 2;
// KrmContinueInsecureCancelChoice
constexpr int kCicContinue = 1, kCicInsecure = 2, kCicCancel = 3;
// KrmInsecureCancelChoice
constexpr int kIcInsecure = 1, kIcCancel = 2;
// KrmContinueEnrollCancelChoice
constexpr int kCecContinue = 1, kCecEnroll = 2, kCecCancel = 3;

// A prompt that may fail to re-encrypt an attachment on a secure track.
constexpr PromptRow NoReencrypt(const char* name, unsigned text)
{
    // The values are positional: after text come first = 108, second = 0, defaultButton = 1, the
    // icon, initial = 0, then the answers for first, second, Cancel and other. Going on is the
    // default button here. A missing text skips the prompt and leaves the answer 0, as does an
    // unexpected ending.
    return {name, Shown::kSecureTrack, TextKind::kPlainRequired, text, 108, 0, 1, W, 0, kCcContinue, 0, kCcCancel, 0};
}
// A prompt that offers sending in the clear instead.
constexpr PromptRow NoEncrypt(const char* name, unsigned text, Dlg::Icon icon = E)
{
    // The default button is 0, Cancel, so sending in the clear takes a deliberate choice of the
    // action. Because the kind is kTrack, a track for which TrackText has no text shows nothing
    // and answers 0, neither Insecure nor Cancel.
    return {name, Shown::kAlways, TextKind::kTrack, text, 143, 0, 0, icon, 0, kIcInsecure, 0, kIcCancel, 0};
}
// A prompt whose only way forward is its first action.
constexpr PromptRow ContinueOrCancel(const char* name, unsigned text, unsigned first, Dlg::Icon icon)
{
    // With kPlain the dialog appears even when its text is missing, since the user must still be
    // able to choose. An unexpected ending counts as Cancel here, where the two helpers above
    // answer 0.
    return {name, Shown::kAlways, TextKind::kPlain, text, first, 0, 1, icon, 0, kCcContinue, 0, kCcCancel, kCcCancel};
}

// The last two values are cancelLabel = 0 and dontAsk = true. The tick is read back by
// EncryptMsg_PickContinueCancelChoice_ForFlagSecure, which then answers Continue without coming to
// this row.
const PromptRow kFlagSecure{"EncryptMsg_PickContinueCancelChoice_ForFlagSecure",
                            Shown::kAlways,
                            TextKind::kTrack,
                            174,
                            108,
                            0,
                            1,
                            W,
                            0,
                            kCcContinue,
                            0,
                            kCcCancel,
                            0,
                            0,
                            true};
// Cancel is the default button although Continue is the only action, unlike in the flag-secure row
// above.
const PromptRow kBccSupport{"EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport",
                            Shown::kAlways,
                            TextKind::kTrack,
                            104,
                            108,
                            0,
                            0,
                            W,
                            0,
                            kCcContinue,
                            0,
                            kCcCancel,
                            0};
// The buttons run against the order of the enumeration: the first action answers Insecure (2) and
// the second Continue (1). The default is the second, so the preselected button is the one that
// does not give up encryption. When the action texts are swapped, onFirst, onSecond and
// defaultButton must be swapped with them.
const PromptRow kFormatRtf{"EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText",
                           Shown::kAlways,
                           TextKind::kTrack,
                           109,
                           143,
                           103,
                           2,
                           W,
                           0,
                           kCicInsecure,
                           kCicContinue,
                           kCicCancel,
                           0};
// Same buttons, answers and default as the RTF row; only the main text differs.
const PromptRow kUnencryptable{"EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable",
                               Shown::kAlways,
                               TextKind::kTrack,
                               112,
                               143,
                               103,
                               2,
                               W,
                               0,
                               kCicInsecure,
                               kCicContinue,
                               kCicCancel,
                               0};
// The initial answer is Continue, so on a track that is not insecure the caller is told to go on
// without a dialog. Once shown, only Cancel stops the message: an unexpected ending and an
// exception both give Continue as well.
const PromptRow kConversation{"EncryptMsg_PickContinueCancelChoice_ForConversationMatch",
                              Shown::kInsecureTrack,
                              TextKind::kPlain,
                              115,
                              103,
                              0,
                              1,
                              W,
                              kCcContinue,
                              kCcContinue,
                              kCcContinue,
                              kCcCancel,
                              kCcContinue};
// Never shown: ShownOn returns false and RunPrompt leaves the initial Continue as the answer, so
// the remaining fields are not read.
const PromptRow kRulesMatch{"EncryptMsg_PickContinueCancelChoice_ForRulesMatch",
                            Shown::kNever,
                            TextKind::kPlain,
                            0,
                            0,
                            0,
                            0,
                            W,
                            kCcContinue,
                            0,
                            0,
                            0,
                            0};
// Never shown; the fixed answer 2 is cast unchanged to KrmContinueReencryptCancelChoice, so it has
// to stay in step with that enumeration.
const PromptRow kReencrypt{"EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted",
                           Shown::kNever,
                           TextKind::kPlain,
                           0,
                           0,
                           0,
                           0,
                           W,
                           2,
                           0,
                           0,
                           0,
                           0};
// Never shown, like the row above, but the fixed answer is 1 and is cast to
// KrmContinueDecryptCancelChoice.
const PromptRow kDecrypt{"EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted",
                         Shown::kNever,
                         TextKind::kPlain,
                         0,
                         0,
                         0,
                         0,
                         W,
                         1,
                         0,
                         0,
                         0,
                         0};
// The rows built by NoReencrypt differ in their text number alone, so a change to the helper
// changes the buttons and answers of the whole group.
const PromptRow kNoReencryptGeneric = NoReencrypt("NoReencryptGeneric", 118);
const PromptRow kNoReencryptNoParamsGeneric = NoReencrypt("NoReencryptNoParamsGeneric", 119);
const PromptRow kNoReencryptNoParamsNoNetwork = NoReencrypt("NoReencryptNoParamsNoNetwork", 120);
const PromptRow kNoReencryptNoParamsNoServer = NoReencrypt("NoReencryptNoParamsNoServer", 121);
const PromptRow kNoReencryptNoCertGeneric = NoReencrypt("NoReencryptNoCertGeneric", 122);
const PromptRow kNoReencryptNoCertNoNetwork = NoReencrypt("NoReencryptNoCertNoNetwork", 123);
const PromptRow kNoReencryptNoCertNoServer = NoReencrypt("NoReencryptNoCertNoServer", 124);
// Written out because it has a third way: the first and default action answers Enroll (2) and the
// second Continue (1). Its method therefore returns KrmContinueEnrollCancelChoice and not the
// two-way enumeration of its neighbours.
const PromptRow kNoReencryptNoCertAsyncAuth{"NoReencryptNoCertAsyncAuth",
                                            Shown::kSecureTrack,
                                            TextKind::kPlainRequired,
                                            125,
                                            106,
                                            108,
                                            1,
                                            W,
                                            0,
                                            kCecEnroll,
                                            kCecContinue,
                                            kCecCancel,
                                            0};
const PromptRow kNoReencryptNoCertNoAuth = NoReencrypt("NoReencryptNoCertNoAuth", 126);
// Shown on insecure tracks, where the re-encryption rows above are shown on secure ones. On a
// secure track the caller gets the initial 0.
const PromptRow kNoDecryptGeneric{"NoDecryptGeneric",
                                  Shown::kInsecureTrack,
                                  TextKind::kPlainRequired,
                                  152,
                                  108,
                                  0,
                                  1,
                                  W,
                                  0,
                                  kCcContinue,
                                  0,
                                  kCcCancel,
                                  0};
// The methods for these two rows have no track to pass. That works because kAlways and kPlain
// never look at the track.
const PromptRow kAsyncAuthReencrypt = ContinueOrCancel("NeedKeyAsyncAuthForAttachmentReEncrypt", 176, 108, I);
const PromptRow kAsyncAuthDecrypt = ContinueOrCancel("NeedKeyAsyncAuthForAttachmentDecrypt", 178, 108, I);
const PromptRow kNoEncryptGeneric = NoEncrypt("NoEncryptGeneric", 128);
// Written out because NoEncrypt cannot pass a cancel label: the final 191 is the text put on the
// Cancel button. Apart from that label, it answers as NoEncrypt rows do.
const PromptRow kNoEncryptBcc{
    "NoEncryptBCCRecipient", Shown::kAlways, TextKind::kTrack, 129, 143, 0, 0, E, 0, kIcInsecure, 0, kIcCancel, 0, 191};
const PromptRow kRecipientNoSmtp = NoEncrypt("RecipientNoSMTP", 130);
const PromptRow kRecipientVersion = NoEncrypt("RecipientVersionUnsupported", 110);
const PromptRow kRecipientNoParamsGeneric = NoEncrypt("RecipientNoParamsGeneric", 131);
const PromptRow kRecipientNoParamsNoNetwork = NoEncrypt("RecipientNoParamsNoNetwork", 132);
const PromptRow kRecipientNoParamsNoServer = NoEncrypt("RecipientNoParamsNoServer", 133);
const PromptRow kSenderNoSmtp = NoEncrypt("SenderNoSMTP", 134);
const PromptRow kSenderNoParamsGeneric = NoEncrypt("SenderNoParamsGeneric", 135);
const PromptRow kSenderNoParamsNoNetwork = NoEncrypt("SenderNoParamsNoNetwork", 136);
const PromptRow kSenderNoParamsNoServer = NoEncrypt("SenderNoParamsNoServer", 137);
const PromptRow kSenderNoCertGeneric = NoEncrypt("SenderNoCertGeneric", 138);
const PromptRow kSenderNoCertNoNetwork = NoEncrypt("SenderNoCertNoNetwork", 139);
const PromptRow kSenderNoCertNoServer = NoEncrypt("SenderNoCertNoServer", 140);
// A three-way variant among the two-way NoEncrypt rows. The first action answers Insecure, the
// second Continue, and the second is the default.
const PromptRow kSenderNoCertAsyncAuth{"SenderNoCertAsyncAuth",
                                       Shown::kAlways,
                                       TextKind::kTrack,
                                       141,
                                       143,
                                       108,
                                       2,
                                       I,
                                       0,
                                       kCicInsecure,
                                       kCicContinue,
                                       kCicCancel,
                                       0};
// Passes the information icon in place of the helper's default error icon.
const PromptRow kSenderNoCertNoAuth = NoEncrypt("SenderNoCertNoAuth", 142, I);
// Its text takes two %s inserts, the e-mail address and the district, which the method supplies in
// that order. Without the text nothing is shown and the answer is 0.
const PromptRow kPendingEnrollment{"DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment",
                                   Shown::kAlways,
                                   TextKind::kPlainRequired,
                                   153,
                                   154,
                                   0,
                                   1,
                                   W,
                                   0,
                                   kCcContinue,
                                   0,
                                   kCcCancel,
                                   0};
// Both rows use ContinueOrCancel, so a dialog that ends in an unexpected way is taken as Cancel
// and not as leave to go on.
const PromptRow kNeedKeyNoServer = ContinueOrCancel("DecryptMsg_NeedKeyNoServer", 165, 166, E);
const PromptRow kNeedKeyAsyncAuth = ContinueOrCancel("DecryptMsg_NeedKeyAsyncAuth", 171, 108, I);
// The only action answers Insecure, so this row never gives Continue. The 0 and false before
// IDD_PROMPT_WIDE repeat the defaults of cancelLabel and dontAsk, which must be given to reach the
// last field.
const PromptRow kSmimeMode{"EncryptMsg_Notify_ForSMIMESignEncryptMode",
                           Shown::kAlways,
                           TextKind::kPlain,
                           148,
                           149,
                           0,
                           1,
                           I,
                           0,
                           kCicInsecure,
                           0,
                           kCicCancel,
                           kCicCancel,
                           0,
                           false,
                           IDD_PROMPT_WIDE};

// The rules and conversation tracks count as secure, so kSecureTrack rows are shown on them too.
// The error track is not named here although TrackText has a text for it.
bool IsSecureTrack(KrmEncryptionTrack t)
{
    return t == krmEncryptionTrackSecure || t == krmEncryptionTrackRules || t == krmEncryptionTrackConversation;
}

// A range test: it relies on the enumerators between these two being insecure tracks. A new track
// placed between them counts as insecure at once, and one placed outside does not.
bool IsInsecureTrack(KrmEncryptionTrack t)
{
    return t >= krmEncryptionTrackInsecure && t <= krmEncryptionTrackInsecureEdgeMarkerFlagSecure;
}

// Decides only whether a prompt may appear. A kAlways row passes here on every track and can still
// stay hidden when TrackText then returns no text.
bool ShownOn(Shown shown, KrmEncryptionTrack track)
{
    switch (shown) {
        case Shown::kAlways:
            return true;
        case Shown::kNever:
            return false;
        case Shown::kSecureTrack:
            return IsSecureTrack(track);
        case Shown::kInsecureTrack:
            return IsInsecureTrack(track);
        case Shown::kSecureOrInsecureTrack:
            return IsSecureTrack(track) || IsInsecureTrack(track);
    }
    // Reached only by a value outside the enumeration, which hides the prompt.
    return false;
}

// The text of an encryption prompt on `track`: on the rules track the administrator's request
// begins the sentence that the prompt's text continues; tracks that ask nothing give none.
std::u16string TrackText(unsigned id, KrmEncryptionTrack track)
{
    // The empty result is what silences kTrack rows: on an insecure track RunPrompt stops at the
    // empty text and returns the row's initial answer. The conversation track gets the plain text,
    // without the administrator's prefix.
    switch (track) {
        case krmEncryptionTrackSecure:
        case krmEncryptionTrackConversation:
        case krmEncryptionTrackError:
            return ServerText(id);
        case krmEncryptionTrackRules: {
            std::u16string text = ServerText(id);
            // Stops before the prefix is added; otherwise the prefix alone would make the text
            // non-empty and RunPrompt would show half a sentence.
            if (text.empty()) return text;
            // The text now continues a sentence, so its capital goes: "This message" becomes "this
            // message", 'T' (84) plus 32 giving 't' (116). Only A to Z are changed; other letters,
            // accented capitals among them, stay as they are.
            if (text[0] >= u'A' && text[0] <= u'Z') text[0] = static_cast<char16_t>(text[0] + (u'a' - u'A'));
            return ServerText(IDS_RULES_PREFIX) + text;
        }
        // Covers the insecure tracks and krmEncryptionTrackInvalid, so a kTrack row must not be
        // used by a method that has no track.
        default:
            return {};
    }
}

// printf-style %s inserts, in order.
std::u16string Insert(std::u16string text, const std::vector<std::u16string>& values)
{
    // The result is built in a separate string, so a %s inside an inserted value is not expanded
    // again. With the value "x", "To %s: 100%%" gives "To x: 100%". A %s beyond the last value
    // disappears, surplus values are ignored, and any other % is copied as it stands.
    std::u16string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] == u's') {
            if (next < values.size()) out += values[next++];
            ++i;
        } else if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] == u'%') {
            out += u'%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Turns a null BSTR, which COM treats as an empty string, into an empty text. The copy ends at the
// first zero character, as no length is passed.
std::u16string Text(BSTR b)
{
    return b ? std::u16string(b) : std::u16string();
}

// The reason the next generic "cannot be sent securely" prompt tells (SetNoEncryptReason).
std::mutex g_reasonMutex;
// Belongs to the module and not to one object, since SetNoEncryptReason is a free function. It is
// touched only while g_reasonMutex is held.
std::u16string g_noEncryptReason;

// Reads and empties the reason under one lock, so that a reason is told once and two callers
// cannot both get it.
std::u16string TakeNoEncryptReason()
{
    std::lock_guard<std::mutex> lock(g_reasonMutex);
    return std::exchange(g_noEncryptReason, std::u16string());
}

// `text` with `reason` after its first sentence, the paragraph that says what cannot be done.
std::u16string WithReason(const std::u16string& text, const std::u16string& reason)
{
    // "Cannot send.\n\nGo on?" with the reason "No key." becomes "Cannot send.  No key.\n\nGo
    // on?". A text without a blank line gets the reason as a new last paragraph. With no reason,
    // the usual case, the text comes back unchanged.
    if (reason.empty()) return text;
    const std::size_t end = text.find(u"\n\n");
    if (end == std::u16string::npos) return text + u"\n\n" + reason;
    return text.substr(0, end) + u"  " + reason + text.substr(end);
}

// Used both where RunPrompt stores the tick and where the flag-secure method reads it; the two
// must go on using the same key and value name.
constexpr char16_t kOutlookKey[] = u"Software\\Orvanta\\KrOutlook";
constexpr char16_t kFlagSecureValue[] = u"flagSecureSupportWarningCheck";

}  // namespace

// Replaces a reason not yet taken, so the latest one wins. The next call of the generic no-encrypt
// method takes it, whichever object receives that call.
void SetNoEncryptReason(std::u16string reason)
{
    std::lock_guard<std::mutex> lock(g_reasonMutex);
    g_noEncryptReason = std::move(reason);
}

}  // namespace krcom2

using namespace krcom2;

CDefaultPluginUser::CDefaultPluginUser() : Object(&CKrCOM2Module::Instance().Objects()) {}

// The table is a function-local static, built on the first call and shared by the instances; its
// handlers therefore capture nothing and reach the object through self.
const platform::com::DispatchTable<CDefaultPluginUser>& CDefaultPluginUser::Members()
{
    // Late-bound callers reach the dual interface's own members by name.
    static const platform::com::DispatchTable<CDefaultPluginUser> table{
        {u"Caption", 1, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT,
         [](CDefaultPluginUser& self, WORD kind, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             return DispatchTextProperty(
                 kind, params, result, [&](BSTR* out) { return self.get_Caption(out); },
                 [&](BSTR in) { return self.put_Caption(in); });
         }},
        {u"ComponentID", 2, DISPATCH_PROPERTYPUT,
         [](CDefaultPluginUser& self, WORD kind, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             // The entry is declared for PROPERTYPUT alone. The getter only fills the helper's
             // parameter and leaves its output untouched.
             return DispatchTextProperty(
                 kind, params, result, [](BSTR*) { return S_OK; }, [&](BSTR in) { return self.put_ComponentID(in); });
         }},
    };
    return table;
}

// Widens the stored 32 bits to pointer size without a sign. Window handles have only 32
// significant bits, even in a 64-bit process.
HWND CDefaultPluginUser::Parent() const
{
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(parent_));
}

// An unset caption becomes an empty text here. Box looks at caption_ itself when it has to tell
// "unset" from "empty".
std::u16string CDefaultPluginUser::CaptionText() const
{
    return Text(caption_.Get());
}

// The caller owns the returned string and frees it with SysFreeString. An unset caption comes back
// as null with S_OK.
STDMETHODIMP CDefaultPluginUser::get_Caption(BSTR* caption)
{
    if (!caption) return E_INVALIDARG;
    *caption = caption_.Get() ? SysAllocStringLen(caption_.Get(), caption_.Length()) : nullptr;
    return S_OK;
}

// Copies by the BSTR's own length, so embedded zero characters are kept. The copy is made first
// and moved in last: when it fails, the old caption stays. Null clears the caption.
STDMETHODIMP CDefaultPluginUser::put_Caption(BSTR caption)
{
    platform::com::Bstr copy;
    if (caption) {
        copy = platform::com::Bstr(std::u16string_view(caption, SysStringLen(caption)));
        if (!copy.Get()) return E_FAIL;
    }
    caption_ = std::move(copy);
    return S_OK;
}

// Same order as put_Caption: a failed copy keeps the old value and null clears it. The value is
// passed on to the safe-list dialog.
STDMETHODIMP CDefaultPluginUser::put_ComponentID(BSTR componentId)
{
    platform::com::Bstr copy;
    if (componentId) {
        copy = platform::com::Bstr(std::u16string_view(componentId, SysStringLen(componentId)));
        if (!copy.Get()) return E_FAIL;
    }
    componentId_ = std::move(copy);
    return S_OK;
}

// Keeps the low 32 bits of the handle; the mask makes the narrowing explicit.
STDMETHODIMP CDefaultPluginUser::put_ParentHwnd(LONGLONG hwnd)
{
    parent_ = static_cast<ULONG>(static_cast<ULONGLONG>(hwnd) & 0xFFFFFFFFull);
    return S_OK;
}

// The stored bits are read as a signed number, so 0x80000000 comes back as -2147483648.
STDMETHODIMP CDefaultPluginUser::get_ParentHwnd(LONGLONG* hwnd)
{
    if (!hwnd) return E_INVALIDARG;
    *hwnd = static_cast<LONGLONG>(static_cast<LONG>(parent_));
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The prompt procedure, one for every row of the table
// ---------------------------------------------------------------------------------------------
HRESULT CDefaultPluginUser::RunPrompt(const PromptRow& row, KrmEncryptionTrack track, int* answer,
                                      const std::vector<std::u16string>& inserts)
{
    *answer = row.initial;
    // The answer already holds row.initial, so leaving here gives it without any dialog. For
    // kConversation on a secure track that is Continue, for kNoReencryptGeneric on an insecure one
    // it is 0.
    if (!ShownOn(row.shown, track)) return S_OK;
    // No exception may cross the COM boundary. Whatever step throws, the handler puts the initial
    // answer back and the method still returns S_OK, so callers learn of it only through the
    // answer.
    try {
        std::u16string text = row.kind == TextKind::kTrack ? TrackText(row.text, track) : ServerText(row.text);
        // The kinds kTrack and kPlainRequired end here with the initial answer; kPlain goes on
        // with an empty summary.
        if (text.empty() && row.kind != TextKind::kPlain) return S_OK;
        // Without inserts the text is not scanned at all, so a "%%" in it would be shown as two
        // signs.
        if (!inserts.empty()) text = Insert(text, inserts);
        // Comes after Insert so that a percent sign in the reason is not taken for a placeholder.
        // The reason_ member is filled only during the generic no-encrypt prompt; for other
        // prompts this changes nothing.
        text = WithReason(text, reason_);
        CDefaultPluginUserDlg dialog(row.dialog);
        dialog.SetCaption(CaptionText());
        dialog.SetSummary(text);
        // An empty text tells the dialog that the row has no such action.
        dialog.SetFirstAction(row.first ? ServerText(row.first) : std::u16string());
        dialog.SetSecondAction(row.second ? ServerText(row.second) : std::u16string());
        dialog.SetDefaultButton(row.defaultButton);
        dialog.SetIcon(row.icon);
        dialog.ShowDontAsk(row.dontAsk);
        if (row.cancelLabel) dialog.SetCancelLabel(ServerText(row.cancelLabel));
        // Blocks until the dialog is closed; the result is the id of the control that ended it.
        INT_PTR ended = dialog.DoModal(Parent());
        switch (ended) {
            case IDC_ACTION1:
                *answer = row.onFirst;
                break;
            case IDC_ACTION2:
                *answer = row.onSecond;
                break;
            case IDCANCEL:
                *answer = row.onCancel;
                break;
            // The row decides what an unexpected ending means: 0 for many, Cancel for
            // ContinueOrCancel rows, Continue for kConversation.
            default:
                *answer = row.onOther;
                break;
        }
        // The tick counts only when the user went on. Ticking the box and then cancelling stores
        // nothing, or later messages would pass without the user ever having agreed.
        if (row.dontAsk && ended == IDC_ACTION1 && dialog.DontAsk())
            KrBase::SetUserRegistryDword(kOutlookKey, kFlagSecureValue, 1);
    } catch (...) {
        *answer = row.initial;
    }
    return S_OK;
}

// Typed front of RunPrompt, which works on plain int so that one procedure serves the different
// enumerations. The cast is unchecked: a row's answers must be values of the enumeration its
// method returns. A null choice ends the call before anything is shown, with E_INVALIDARG, or with
// S_OK when nullTest is false.
template <class Answer>
HRESULT CDefaultPluginUser::Prompt(const PromptRow& row, KrmEncryptionTrack track, Answer* choice, bool nullTest,
                                   const std::vector<std::u16string>& inserts)
{
    if (!choice) {
        if (nullTest) return E_INVALIDARG;
        return S_OK;
    }
    int answer = row.initial;
    HRESULT hr = RunPrompt(row, track, &answer, inserts);
    *choice = static_cast<Answer>(answer);
    return hr;
}

// A notice has no answer to give back, so exceptions are dropped and the calling method still
// returns S_OK.
void CDefaultPluginUser::Box(const std::u16string& text, UINT icon, bool copyCaption)
{
    try {
        // Some boxes take a missing caption as an empty title, the others leave the system's.
        std::u16string caption = CaptionText();
        // The title points into caption or caption_, so both must live until MessageBoxW returns.
        // A null title makes Windows use its own default.
        LPCWSTR title = copyCaption ? caption.c_str() : caption_.Get();
        MessageBoxW(Parent(), text.c_str(), title, MB_OK | icon);
    } catch (...) {
    }
}

void CDefaultPluginUser::Box(unsigned text, UINT icon, bool copyCaption)
{
    Box(ServerText(text), icon, copyCaption);
}

STDMETHODIMP CDefaultPluginUser::Startup_Notify_ForNoPolicy()
{
    Box(158, MB_ICONERROR, true);
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::Startup_Notify_ForInvalidPolicy()
{
    Box(159, MB_ICONERROR, true);
    return S_OK;
}

// Passes false for copyCaption, unlike the other startup notices, so an unset caption leaves the
// system's title.
STDMETHODIMP CDefaultPluginUser::Startup_Notify_PolicyResetFailed()
{
    Box(175, MB_ICONWARNING, false);
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::Enroll_Notify_ForInvalidUserIdentity()
{
    Box(101, MB_ICONERROR, true);
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::Enroll_Notify_ForExistingUserIdentity()
{
    Box(102, MB_ICONERROR, true);
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::Enroll_Notify_ForNetworkConnectError()
{
    Box(111, MB_ICONERROR, true);
    return S_OK;
}

// The text comes ready-made from the caller, so no numbered text is loaded. A fraudulent signature
// gets the error icon and an unverifiable one, below, the warning icon.
STDMETHODIMP CDefaultPluginUser::DecryptMsg_Notify_ForSignatureFraudulent(BSTR displayString)
{
    Box(Text(displayString), MB_ICONERROR, false);
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_Notify_ForSignatureUnverifiable(BSTR displayString)
{
    Box(Text(displayString), MB_ICONWARNING, false);
    return S_OK;
}

// An empty string is the answer for "no password": when the dialog is not shown, is cancelled or
// fails. It is set first so that every later exit leaves a valid string, which the caller frees.
HRESULT CDefaultPluginUser::PickPassword(bool shown, BSTR previousAttempt, BSTR* password)
{
    if (!password) return E_INVALIDARG;
    *password = SysAllocString(u"");
    if (!shown) return S_OK;
    try {
        CEnterPasswordDlg dialog;
        dialog.SetCaption(CaptionText());
        // A non-empty earlier attempt means that password did not work, so the dialog says so when
        // it asks again.
        dialog.ShowInvalid(previousAttempt && SysStringLen(previousAttempt) > 0);
        if (dialog.DoModal(Parent()) == IDOK) {
            std::u16string typed = dialog.TakePassword();
            BSTR answer = SysAllocStringLen(typed.data(), static_cast<UINT>(typed.size()));
            // Wipes the local copy once the BSTR has been made. OPENSSL_cleanse is used because a
            // compiler may drop a plain memset on memory about to be freed. The length is in
            // bytes: 8 characters are 16 bytes.
            OPENSSL_cleanse(typed.data(), typed.size() * sizeof(char16_t));
            // The empty string is replaced only when the new one exists, and is freed first so
            // that it does not leak. If the allocation failed, the caller keeps the empty answer.
            if (answer) {
                SysFreeString(*password);
                *password = answer;
            }
        }
    } catch (...) {
    }
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::Enroll_PickPassword_ForNeedPassword(BSTR previousAttempt, BSTR* password)
{
    return PickPassword(true, previousAttempt, password);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickPassword_ForNeedPassword(KrmEncryptionTrack track, BSTR previousAttempt,
                                                                         BSTR* password)
{
    // On a track that is neither secure nor insecure nobody is asked and the caller gets the empty
    // string.
    return PickPassword(ShownOn(Shown::kSecureOrInsecureTrack, track), previousAttempt, password);
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickPassword_ForNeedPassword(BSTR previousAttempt, BSTR* password)
{
    return PickPassword(true, previousAttempt, password);
}

// The answer -1 stands for "no identity": not shown, array not usable, cancelled or failed. These
// cases return S_OK, so callers have to test the index.
HRESULT CDefaultPluginUser::PickIdentity(bool shown, unsigned label, SAFEARRAY* choices, LONG* index)
{
    if (!index) return E_INVALIDARG;
    *index = -1;
    if (!shown) return S_OK;
    try {
        // A one-dimensional array of texts counted from 0; anything else answers -1.
        VARTYPE vt = VT_EMPTY;
        LONG lower = 0, upper = -1;
        // The tests run from left to right, so a null array is rejected before it is looked into.
        // Bounds 0 to 2 describe three texts; an empty array has the upper bound -1 and still
        // opens the dialog, with an empty list.
        if (!choices || SafeArrayGetDim(choices) != 1 || FAILED(SafeArrayGetVartype(choices, &vt)) || vt != VT_BSTR ||
            FAILED(SafeArrayGetLBound(choices, 1, &lower)) || lower != 0 ||
            FAILED(SafeArrayGetUBound(choices, 1, &upper)))
            return S_OK;
        std::vector<std::u16string> texts;
        // The lock keeps the element pointers valid during the loop. The texts are copied, so it
        // can be released before the dialog opens and is not held while the user decides.
        if (FAILED(SafeArrayLock(choices))) return S_OK;
        for (LONG i = 0; i <= upper; ++i) {
            void* element = nullptr;
            if (SUCCEEDED(SafeArrayPtrOfIndex(choices, &i, &element)) && element)
                texts.push_back(Text(*static_cast<BSTR*>(element)));
        }
        SafeArrayUnlock(choices);
        CSelectIdentityDlg dialog;
        dialog.SetCaption(CaptionText());
        dialog.SetLabel(ServerText(label));
        dialog.SetChoices(std::move(texts));
        if (dialog.DoModal(Parent()) == IDOK) *index = dialog.Result();
    } catch (...) {
        *index = -1;
    }
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity(
    KrmEncryptionTrack track, BSTR, SAFEARRAY* identityChoices, LONG* index)
{
    // The unnamed BSTR is not used, as the label text 117 has no inserts filled in.
    return PickIdentity(ShownOn(Shown::kSecureOrInsecureTrack, track), 117, identityChoices, index);
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickIdentityIndex_ForNeedIdentity(SAFEARRAY* identityChoices, LONG* index)
{
    return PickIdentity(true, 150, identityChoices, index);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForFlagSecure(KrmEncryptionTrack track,
                                                                                   KrmContinueCancelChoice* choice)
{
    // Tested here and not left to Prompt, because the stored "don't ask again" answer below writes
    // through choice first.
    if (!choice) return E_INVALIDARG;
    // Once the user asked not to be asked again, the answer is Continue on every track.
    if (KrBase::GetUserRegistryDword(kOutlookKey, kFlagSecureValue, 0) != 0) {
        *choice = krmContinueCancelChoiceContinue;
        return S_OK;
    }
    return Prompt(kFlagSecure, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport(
    KrmEncryptionTrack track, KrmContinueCancelChoice* choice)
{
    return Prompt(kBccSupport, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText(
    KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice)
{
    return Prompt(kFormatRtf, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(
    KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice)
{
    return Prompt(kUnencryptable, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForConversationMatch(
    KrmEncryptionTrack track, KrmContinueCancelChoice* choice)
{
    return Prompt(kConversation, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForRulesMatch(KrmEncryptionTrack track,
                                                                                   KrmContinueCancelChoice* choice)
{
    // Passing false lets a null choice through with S_OK. Otherwise the answer is always Continue,
    // as the row is never shown.
    return Prompt(kRulesMatch, track, choice, false);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(
    KrmEncryptionTrack track, BSTR, KrmContinueReencryptCancelChoice* choice)
{
    // The track is passed on but has no effect on a kNever row.
    return Prompt(kReencrypt, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted(
    KrmEncryptionTrack track, BSTR, KrmContinueDecryptCancelChoice* choice)
{
    return Prompt(kDecrypt, track, choice);
}

// Defines the methods that take exactly three strings, which stay unused because these texts have
// no inserts. Methods with four strings are written out after the macro.
#define KR_NO_REENCRYPT(Method, Row)                                                    \
    STDMETHODIMP CDefaultPluginUser::Method(KrmEncryptionTrack track, BSTR, BSTR, BSTR, \
                                            KrmContinueCancelChoice* choice)            \
    {                                                                                   \
        return Prompt(Row, track, choice);                                              \
    }
KR_NO_REENCRYPT(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric, kNoReencryptGeneric)
KR_NO_REENCRYPT(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric,
                kNoReencryptNoParamsGeneric)
KR_NO_REENCRYPT(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork,
                kNoReencryptNoParamsNoNetwork)
KR_NO_REENCRYPT(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric,
                kNoReencryptNoCertGeneric)
KR_NO_REENCRYPT(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork,
                kNoReencryptNoCertNoNetwork)
KR_NO_REENCRYPT(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth,
                kNoReencryptNoCertNoAuth)
KR_NO_REENCRYPT(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric, kNoDecryptGeneric)
#undef KR_NO_REENCRYPT

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer(
    KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice)
{
    return Prompt(kNoReencryptNoParamsNoServer, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer(
    KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice)
{
    return Prompt(kNoReencryptNoCertNoServer, track, choice);
}

STDMETHODIMP
CDefaultPluginUser::EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth(
    KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueEnrollCancelChoice* choice)
{
    // The four strings are unused here as well; what sets this method apart is the row's third
    // answer, Enroll.
    return Prompt(kNoReencryptNoCertAsyncAuth, track, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt(
    BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice)
{
    // Invalid stands in for the track this method does not receive; the row ignores it.
    return Prompt(kAsyncAuthReencrypt, krmEncryptionTrackInvalid, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt(
    BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice)
{
    return Prompt(kAsyncAuthDecrypt, krmEncryptionTrackInvalid, choice);
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(
    KrmEncryptionTrack track, KrmInsecureCancelChoice* choice)
{
    // Taken before the prompt, so the reason is used up even when the track shows nothing. It
    // travels to RunPrompt in reason_ and is cleared afterwards, or the next prompt of this object
    // would repeat it. RunPrompt lets no exception out, so the clearing is reached.
    reason_ = TakeNoEncryptReason();
    const HRESULT hr = Prompt(kNoEncryptGeneric, track, choice);
    reason_.clear();
    return hr;
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient(
    KrmEncryptionTrack track, KrmInsecureCancelChoice* choice)
{
    return Prompt(kNoEncryptBcc, track, choice);
}

// The variable part holds the one to four unused strings of each method. It must not be empty,
// since that would leave two commas in a row; methods without strings, such as the BCC one, are
// written out.
#define KR_NO_ENCRYPT(Method, Row, ...)                                                                             \
    STDMETHODIMP CDefaultPluginUser::Method(KrmEncryptionTrack track, __VA_ARGS__, KrmInsecureCancelChoice* choice) \
    {                                                                                                               \
        return Prompt(Row, track, choice);                                                                          \
    }
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP, kRecipientNoSmtp, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported, kRecipientVersion, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric, kRecipientNoParamsGeneric, BSTR,
              BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork, kRecipientNoParamsNoNetwork,
              BSTR, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer, kRecipientNoParamsNoServer,
              BSTR, BSTR, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP, kSenderNoSmtp, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric, kSenderNoParamsGeneric, BSTR, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork, kSenderNoParamsNoNetwork, BSTR,
              BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer, kSenderNoParamsNoServer, BSTR,
              BSTR, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric, kSenderNoCertGeneric, BSTR, BSTR,
              BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork, kSenderNoCertNoNetwork, BSTR, BSTR,
              BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer, kSenderNoCertNoServer, BSTR, BSTR,
              BSTR, BSTR)
KR_NO_ENCRYPT(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth, kSenderNoCertNoAuth, BSTR, BSTR, BSTR)
#undef KR_NO_ENCRYPT

STDMETHODIMP CDefaultPluginUser::EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth(
    KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueInsecureCancelChoice* choice)
{
    return Prompt(kSenderNoCertAsyncAuth, track, choice);
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment(
    BSTR email, BSTR district, KrmContinueCancelChoice* choice)
{
    // The two values fill the first and second %s of text 153, and a null string is inserted as
    // nothing. The inserts are the last parameter, so nullTest has to be given with its usual
    // true.
    return Prompt(kPendingEnrollment, krmEncryptionTrackInvalid, choice, true, {Text(email), Text(district)});
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage(BSTR sender, BSTR* text)
{
    // The new string belongs to the caller. A null text pointer is accepted, and the call then
    // does nothing and returns S_OK.
    if (text) *text = SysAllocString(Insert(ServerText(155), {Text(sender)}).c_str());
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(BSTR sender,
                                                                                                  BSTR* text)
{
    // The sender is passed twice because each %s uses up one value; with one value a second %s
    // would come out empty.
    if (text) *text = SysAllocString(Insert(ServerText(156), {Text(sender), Text(sender)}).c_str());
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage(BSTR sender, BSTR* text)
{
    if (text) *text = SysAllocString(Insert(ServerText(157), {Text(sender), Text(sender)}).c_str());
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer(BSTR, BSTR, BSTR,
                                                                                        KrmContinueCancelChoice* choice)
{
    return Prompt(kNeedKeyNoServer, krmEncryptionTrackInvalid, choice);
}

STDMETHODIMP CDefaultPluginUser::DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth(
    BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice)
{
    return Prompt(kNeedKeyAsyncAuth, krmEncryptionTrackInvalid, choice);
}

// ---------------------------------------------------------------------------------------------
// ISafeListUI and ISMIMESignEncryptUI
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CDefaultPluginUser::EncryptMsg_Notify_ForEntriesNotMatchingSafelist(BSTR ids)
{
    // Stays 0 when the dialog throws, so a failure is reported as S_FALSE and never as consent.
    int result = 0;
    try {
        CSafeListErrDlg dialog;
        dialog.SetIds(Text(ids));
        dialog.SetComponentId(Text(componentId_.Get()));
        // Uses the count last given to SetTotalNumberofRecipients, so the caller has to set it
        // before this call.
        dialog.SetRecipientTotal(total_);
        dialog.DoModal(Parent());
        // Whatever ended the dialog, what the user removed so far is what the caller takes out.
        removed_ = platform::com::Bstr(std::u16string_view(dialog.RemovedIds()));
        result = dialog.Result();
    } catch (...) {
    }
    // S_FALSE is a success code too: a caller must compare with S_OK, since SUCCEEDED is true for
    // both.
    return result == 1 ? S_OK : S_FALSE;
}

// Hands out a copy, owned by the caller, of what the last safe-list dialog removed, or null when
// there is nothing stored. It is meant to be called after that dialog and may be repeated, as the
// stored list is kept until the next dialog replaces it.
STDMETHODIMP CDefaultPluginUser::GetRemovedRecipients(BSTR* ids)
{
    if (!ids) return S_OK;
    *ids = removed_.Get() ? SysAllocStringLen(removed_.Get(), removed_.Length()) : nullptr;
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::SetTotalNumberofRecipients(LONG total)
{
    total_ = total;
    return S_OK;
}

STDMETHODIMP CDefaultPluginUser::EncryptMsg_Notify_ForSMIMESignEncryptMode(KrmEncryptionTrack track,
                                                                           KrmSMIMESignEncryptMode mode,
                                                                           KrmContinueInsecureCancelChoice* choice)
{
    // Tested before the mode, because the branch below writes the answer without going through
    // Prompt.
    if (!choice) return E_INVALIDARG;
    // Only the two modes that encrypt are put to the user; any other mode answers Invalid without
    // a dialog.
    if (mode != krmSMIMEEncrypt && mode != krmSMIMEEncryptAndSign) {
        *choice = krmContinueInsecureCancelChoiceInvalid;
        return S_OK;
    }
    return Prompt(kSmimeMode, track, choice);
}
