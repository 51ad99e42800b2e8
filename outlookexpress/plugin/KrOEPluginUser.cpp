/*
 * Answers the mail server's prompts for one message, from the plug-in's own state or through the
 * default user. The constructor creates that default user and gives it a caption and a parent
 * window; if this fails, default_ stays null and passed-on prompts return E_FAIL. The attachment,
 * signature and display-string methods look first at the window or attachment handler and forward
 * the call when these do not settle the answer. The rules match is decided by the encryption
 * controller alone.
 */
#include "KrOEPluginUser.h"

#include "KrAttachmentHandler.h"
#include "KrEncryptionController.h"
#include "KrGUIHandler.h"
#include "KrOEClasses.h"
#include "KrOEResources.h"
#include "baselib/KrLogging.h"
#include "platform/com_bstr.h"

namespace {

constexpr char kChannel[] = "KROE.COEPluginUser";

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

}  // namespace

COEPluginUser::COEPluginUser() : platform::com::Object<COEPluginUser, IPluginUser, IOEPluginUser>(&KrOEObjects())
{
    // Read before the COM creation below, so the prompts get the window that was active on this
    // thread at the start.
    HWND active = GetActiveWindow();
    platform::com::ComPtr<IDefaultPluginUser> user;
    HRESULT hr = CoCreateInstance(CLSID_DefaultPluginUser, nullptr, CLSCTX_ALL, IID_IDefaultPluginUser,
                                  reinterpret_cast<void**>(&user));
    if (FAILED(hr) || !user) {
        Log(2, "COEPluginUser",
            FormatString("COEPluginUser: DefaultPluginUser not created: 0x%08x", static_cast<unsigned>(hr)));
        return;
    }
    platform::com::Bstr caption(kroe::LoadText(kroe::IDS_PRODUCT));
    user->put_Caption(caption.Get());
    platform::com::ComPtr<IPluginUser> prompts;
    if (FAILED(user->QueryInterface(IID_IPluginUser, reinterpret_cast<void**>(&prompts))) || !prompts) return;
    prompts->put_ParentHwnd(static_cast<LONGLONG>(reinterpret_cast<intptr_t>(active)));
    // Stored last, so default_ is set only once the object has supplied IPluginUser, the interface
    // the passed-on prompts need.
    default_ = prompts;
}

HRESULT COEPluginUser::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return platform::com::Object<COEPluginUser, IPluginUser, IOEPluginUser>::CreateInstance(nullptr, iid, out);
}

bool COEPluginUser::InMainWindow() const
{
    // Without a handler both window tests are false, so the notices are shown rather than
    // silenced.
    return handler_ && handler_->WindowType() == MAIN_WIN_TYPE;
}

bool COEPluginUser::InComposeWriteWindow() const
{
    return handler_ && handler_->WindowType() == COMPOSE_WIN_TYPE && handler_->IsComposeWrite();
}

STDMETHODIMP COEPluginUser::EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(
    KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice)
{
    if (!choice) return E_POINTER;
    // The order decides which reason the user sees, as one call shows one prompt. Embedded images
    // come first because they allow no choice: the answer is always cancel. With both EmlPresent
    // and MissingFile true, only the first is asked about.
    if (attachments_ && attachments_->EmbeddedImages()) {
        std::u16string text = kroe::LoadText(kroe::IDS_EMBEDDED_IMAGES);
        std::u16string caption = kroe::LoadText(kroe::IDS_PRODUCT);
        MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                    MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL);
        *choice = krmContinueInsecureCancelChoiceCancel;
        return S_OK;
    }
    if (attachments_ && attachments_->EmlPresent()) {
        *choice = KrAttachmentHandler::ShowUnsupportedAttachmentPrompt(GetActiveWindow()) == IDOK
                      ? krmContinueInsecureCancelChoiceContinue
                      : krmContinueInsecureCancelChoiceCancel;
        return S_OK;
    }
    if (attachments_ && attachments_->MissingFile()) {
        *choice = KrAttachmentHandler::ShowMissingFilesPrompt(GetActiveWindow()) == IDYES
                      ? krmContinueInsecureCancelChoiceContinue
                      : krmContinueInsecureCancelChoiceCancel;
        return S_OK;
    }
    return default_ ? default_->EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(track, choice)
                    : E_FAIL;
}

STDMETHODIMP COEPluginUser::EncryptMsg_PickContinueCancelChoice_ForRulesMatch(KrmEncryptionTrack,
                                                                              KrmContinueCancelChoice* choice)
{
    if (!choice) return E_POINTER;
    // The send checks show their own message when they refuse; the server asks nothing.
    *choice = controller_ && controller_->PerformChecksBeforeEncryption() ? krmContinueCancelChoiceContinue
                                                                          : krmContinueCancelChoiceCancel;
    // S_OK also goes with a cancel: the refusal travels in the choice, not in the result. A
    // missing controller cancels too.
    return S_OK;
}

STDMETHODIMP COEPluginUser::DecryptMsg_Notify_ForSignatureFraudulent(BSTR displayString)
{
    // Unlike the unverifiable notice below, this one is still shown in the main window.
    if (InComposeWriteWindow()) return S_OK;
    return default_ ? default_->DecryptMsg_Notify_ForSignatureFraudulent(displayString) : E_FAIL;
}

STDMETHODIMP COEPluginUser::DecryptMsg_Notify_ForSignatureUnverifiable(BSTR displayString)
{
    if (InMainWindow() || InComposeWriteWindow()) return S_OK;
    return default_ ? default_->DecryptMsg_Notify_ForSignatureUnverifiable(displayString) : E_FAIL;
}

STDMETHODIMP COEPluginUser::DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(BSTR sender, BSTR* text)
{
    // Outside the main window the default user picks the string, and a null `text` is its concern.
    if (!InMainWindow())
        return default_ ? default_->DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(sender, text)
                        : E_FAIL;
    if (!text) return E_POINTER;
    std::u16string display = kroe::LoadText(kroe::IDS_PREVIEW_UNVERIFIABLE);
    *text = SysAllocStringLen(display.data(), static_cast<UINT>(display.size()));
    // A missing resource gives an empty string, which still allocates, so null here means memory
    // ran out. The caller frees the string.
    return *text ? S_OK : E_OUTOFMEMORY;
}
