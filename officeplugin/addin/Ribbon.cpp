// The ribbon: the custom UI, the protect button's state and click, and the late-bound callbacks.
#include <memory>
#include <string>

#include "addin/AddinLog.h"
#include "baselib/KrFileTools.h"
#include "officeplugin/Connect.h"
#include "platform/core_string.h"
#include "platform/resources.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_picture.h"

namespace deskvane {

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// The localised text, or the fallback when the resource is missing or empty. The buffer includes
// the terminator, so a text longer than 511 characters is cut.
std::u16string ResourceString(UINT id, const char16_t* fallback)
{
    char16_t buffer[512] = {};
    const int length = LoadStringW(ResourceModule(), id, buffer, 512);
    return length > 0 ? std::u16string(buffer, static_cast<std::size_t>(length)) : std::u16string(fallback);
}

// The host's active document, or null without a host or when the call fails, so callers need only
// one test.
ComPtr<OfficeDocument> ActiveDocument(OfficeApplication* host)
{
    ComPtr<OfficeDocument> document;
    if (!host || FAILED(host->get_ActiveDocument(&document))) document.Reset();
    return document;
}

// The IMAGE resource as an OLE picture that owns its bitmap, or null when any step fails.
ComPtr<IPictureDisp> LoadPicture(int id)
{
    HMODULE module = ResourceModule();
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), u"IMAGE");
    if (!resource) return nullptr;
    // The bytes belong to the loaded module and are not freed here.
    const void* bytes = LockResource(LoadResource(module, resource));
    const DWORD size = SizeofResource(module, resource);
    ComPtr<IStream> stream;
    // TRUE makes the stream free its memory with its last reference, so the early returns need no
    // cleanup.
    if (!bytes || size == 0 || FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return nullptr;
    ULONG written = 0;
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end. Without the seek back to the start the bitmap
    // decoder would find no data.
    if (FAILED(stream->Write(bytes, size, &written)) || written != size ||
        FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
        return nullptr;
    // Declared after the stream and so destroyed before it, as GDI+ needs the stream for as long
    // as the bitmap lives.
    std::unique_ptr<Gdiplus::Bitmap> bitmap(Gdiplus::Bitmap::FromStream(stream.Get()));
    HBITMAP handle = nullptr;
    // GetHBITMAP makes a separate GDI bitmap, which stays valid after the Gdiplus object is gone
    // and has to be deleted by its owner.
    if (!bitmap || bitmap->GetLastStatus() != Gdiplus::Ok ||
        bitmap->GetHBITMAP(Gdiplus::Color(0), &handle) != Gdiplus::Ok)
        return nullptr;
    PICTDESC desc{sizeof(PICTDESC), PICTYPE_BITMAP, {handle, nullptr}};
    ComPtr<IPictureDisp> picture;
    // TRUE hands the bitmap over to the picture. When no picture is made the handle is still owned
    // here, hence the DeleteObject.
    if (FAILED(OleCreatePictureIndirect(&desc, IID_IPictureDisp, TRUE, reinterpret_cast<void**>(&picture)))) {
        DeleteObject(handle);
        return nullptr;
    }
    return picture;
}

}  // namespace

// The connected application, tried in the order Excel, Word, PowerPoint, or null when none is set.
// The pointer is borrowed from the member that holds it, so callers must not release it.
OfficeApplication* CConnect::Host() const
{
    if (excel_) return excel_.Get();
    if (word_) return word_.Get();
    if (powerPoint_) return powerPoint_.Get();
    return nullptr;
}

// Tells whether the active document names this class as its provider. The comparison is exact,
// letter case included, and a missing document or provider counts as no.
bool CConnect::ProviderIsOurs() const
{
    ComPtr<OfficeDocument> document = ActiveDocument(Host());
    if (!document) return false;
    Bstr provider;
    if (FAILED(document->get_EncryptionProvider(&provider)) || !provider.Get()) return false;
    return provider.View() == kConnectClsidText;
}

// Recognises a document embedded in another by the start of its full name. With the fallback text,
// "Worksheet in Report.docx" matches on its first 13 characters. The prefix comes from the
// resources, so it has to agree with the wording Office uses in its own language.
bool CConnect::IsEmbedded() const
{
    ComPtr<OfficeDocument> document = ActiveDocument(Host());
    if (!document) return false;
    std::u16string prefix;
    if (excel_) {
        prefix = ResourceString(kWorksheetInString, u"Worksheet in ");
    } else if (word_) {
        prefix = ResourceString(kDocumentInString, u"Document in ");
    } else {
        // A document was found, so a host exists; being neither Excel nor Word it is PowerPoint.
        prefix = ResourceString(kPresentationInString, u"Presentation in ");
    }
    Bstr name;
    if (FAILED(document->get_FullName(&name)) || !name.Get()) return false;
    // substr shortens itself for a name shorter than the prefix, which then simply compares
    // unequal.
    return name.View().substr(0, prefix.size()) == prefix;
}

// Supplies the ribbon XML for the main windows of the three applications. Each path returns S_OK;
// a null string tells Office there is nothing to add, be it for another ribbon id or a missing
// resource.
HRESULT CConnect::GetCustomUI(BSTR RibbonID, BSTR* RibbonXml)
{
    if (!RibbonXml) return S_OK;
    *RibbonXml = nullptr;
    const std::u16string_view id = platform::com::BstrView(RibbonID);
    if (id != u"Microsoft.Word.Document" && id != u"Microsoft.Excel.Workbook" &&
        id != u"Microsoft.PowerPoint.Presentation") {
        return S_OK;
    }
    HMODULE module = ResourceModule();
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(kRibbonXml), u"XML");
    if (!resource) return S_OK;
    HGLOBAL loaded = LoadResource(module, resource);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    int size = static_cast<int>(SizeofResource(module, resource));
    if (!bytes) return S_OK;
    // Skips a UTF-8 byte order mark, which would otherwise end up as characters before the XML. A
    // resource of 103 bytes with the mark leaves 100 to convert.
    if (size >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF && static_cast<unsigned char>(bytes[1]) == 0xBB &&
        static_cast<unsigned char>(bytes[2]) == 0xBF) {
        bytes += 3;
        size -= 3;
    }
    // The first call measures and the second fills. The size is given explicitly because resource
    // data has no terminator, and so none is counted in the result.
    const int wide = size > 0 ? MultiByteToWideChar(CP_ACP, 0, bytes, size, nullptr, 0) : 0;
    std::u16string text(static_cast<std::size_t>(wide), u'\0');
    if (wide > 0) MultiByteToWideChar(CP_ACP, 0, bytes, size, text.data(), wide);
    *RibbonXml = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

// Keeps the ribbon object Office passes once the custom UI is loaded, replacing any earlier one.
// An argument of another type clears it and still returns S_OK.
HRESULT CConnect::CustomUI_Loaded(IDispatch* RibbonUI)
{
    ComPtr<IRibbonUI> ribbon;
    if (!RibbonUI || FAILED(RibbonUI->QueryInterface(IID_PPV_ARGS(&ribbon)))) ribbon.Reset();
    ribbon_ = std::move(ribbon);
    return S_OK;
}

// Answers whether the protect button is enabled and records the answer for NewSession. The
// document has to be fit, at least one has to be open, and Excel must not be in the middle of a
// cell edit.
HRESULT CConnect::Protect_GetEnabled(IDispatch*, VARIANT_BOOL* Enabled)
{
    bool enabled = DocumentIsFit();
    if (enabled) {
        ComPtr<OfficeDocumentCollection> documents;
        LONG count = 0;
        // Only a count that was really read as 0 disables the button; when the collection or its
        // count cannot be had, the earlier answer stands.
        if (OfficeApplication* host = Host(); host && SUCCEEDED(host->get_Documents(&documents)) && documents &&
                                              SUCCEEDED(documents->get_Count(&count))) {
            if (count == 0) enabled = false;
        }
        if (excel_ && cellEditing_) enabled = false;
    }
    if (Enabled) *Enabled = enabled ? VARIANT_TRUE : VARIANT_FALSE;
    // Stored even when the caller passes no output pointer. NewSession refuses to make a session
    // while this is false, so the query has an effect beyond the button's look.
    documentIsOurs_ = enabled;
    return S_OK;
}

// Finds the command bars in two ways: from a connected application, or else from the window behind
// the clicked ribbon control. The result may be null, and Protect_Click then does nothing.
ComPtr<_CommandBars> CConnect::CommandBarsOf(IDispatch* ribbonControl) const
{
    AddinLog log("DeskvaneDocs.CConnect.Protect_Click");
    ComPtr<_CommandBars> bars;
    log.Debug("Get command bars from application");
    for (OfficeApplication* app :
         {static_cast<OfficeApplication*>(word_.Get()), static_cast<OfficeApplication*>(excel_.Get()),
          static_cast<OfficeApplication*>(powerPoint_.Get())}) {
        // The first application that delivers bars wins; one that fails or gives none passes the
        // turn to the next.
        if (app && SUCCEEDED(app->get_CommandBars(&bars)) && bars) return bars;
    }
    log.Debug("Get command bar from ribbon");
    ComPtr<IRibbonControl> control;
    if (!ribbonControl || FAILED(ribbonControl->QueryInterface(IID_PPV_ARGS(&control))) || !control) return nullptr;
    ComPtr<IDispatch> context;
    if (FAILED(control->get_Context(&context)) || !context) return nullptr;
    ComPtr<WordWindow> wordWindow;
    ComPtr<PowerPointDocumentWindow> slideWindow;
    ComPtr<IDispatch> application;
    // A Word window reaches the bars through its document, with no need for the application
    // object. This branch returns in either case, so bars may be empty.
    if (SUCCEEDED(context->QueryInterface(IID_PPV_ARGS(&wordWindow))) && wordWindow) {
        ComPtr<OfficeDocument> document;
        if (SUCCEEDED(wordWindow->get_Document(&document)) && document) document->get_CommandBars(&bars);
        return bars;
    }
    if (SUCCEEDED(context->QueryInterface(IID_PPV_ARGS(&slideWindow))) && slideWindow) {
        ComPtr<OfficeDocument> presentation;
        if (SUCCEEDED(slideWindow->get_Presentation(&presentation)) && presentation)
            presentation->get_Application(&application);
    } else {
        VARIANT result;
        VariantInit(&result);
        // For a context that is neither a Word nor a PowerPoint window, the Application property
        // is fetched by name, which needs no typed interface.
        if (SUCCEEDED(platform::com::InvokeByName(context.Get(), u"Application", DISPATCH_PROPERTYGET, {}, &result)) &&
            result.vt == VT_DISPATCH && result.pdispVal) {
            application = ComPtr<IDispatch>(result.pdispVal);
        }
        VariantClear(&result);
    }
    ComPtr<PowerPointApplication> slides;
    ComPtr<ExcelApplication> sheets;
    // The application's own interface decides which typed call is made. If it is neither
    // PowerPoint nor Excel, bars stays empty.
    if (application && SUCCEEDED(application->QueryInterface(IID_PPV_ARGS(&slides))) && slides) {
        slides->get_CommandBars(&bars);
    } else if (application && SUCCEEDED(application->QueryInterface(IID_PPV_ARGS(&sheets))) && sheets) {
        sheets->get_CommandBars(&bars);
    }
    return bars;
}

// Starts Office's own encryption command and makes no session itself. Returns S_OK also when it
// does nothing, so a click that leads nowhere shows no error from the add-in.
HRESULT CConnect::Protect_Click(IDispatch* RibbonControl)
{
    AddinLog log("DeskvaneDocs.CConnect.Protect_Click");
    try {
        // Tested again because the document may have changed since Office last asked for the
        // button's state. Invalidating makes Office ask anew.
        if (!DocumentIsFit()) {
            log.Debug("Document is not ok to encrypt; invalidate ribbon and stop.");
            InvalidateRibbon();
            return S_OK;
        }
        ComPtr<_CommandBars> bars = CommandBarsOf(RibbonControl);
        if (!bars) return S_OK;
        // In Excel, a document already under this provider gets an information message instead of
        // the command, provided the component is installed. The tests run from left to right, so
        // the provider is queried in Excel only.
        if (excel_ && ProviderIsOurs() && IsLeafvaneComponentInstalled()) {
            log.Debug("Launching Excel information message for the Orvanta Ribbon button.");
            const std::u16string text = ResourceString(kExcelReaderString, u"");
            const std::u16string caption = ResourceString(kCaptionString, u"");
            MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONINFORMATION | MB_SETFOREGROUND);
            return S_OK;
        }
        Bstr command(u"FileDocumentEncrypt");
        bars->ExecuteMso(command.Get());
    } catch (const std::exception&) {
        // A click that fails does nothing; the button is refreshed at the next invalidation.
    }
    return S_OK;
}

// The button has no lasting pressed state, so the answer is the same for each document.
HRESULT CConnect::Protect_GetPressed(IDispatch*, VARIANT_BOOL* Pressed)
{
    if (Pressed) *Pressed = VARIANT_FALSE;
    return S_OK;
}

// Chooses the picture by the control's id. An unknown id, or a picture that cannot be loaded,
// still gives S_OK with a null picture; only a control that cannot be identified is an error.
HRESULT CConnect::GetRibbonImage(IDispatch* RibbonControl, IPictureDisp** Picture)
{
    if (Picture) *Picture = nullptr;
    ComPtr<IRibbonControl> control;
    if (!RibbonControl || FAILED(RibbonControl->QueryInterface(IID_PPV_ARGS(&control))) || !control)
        return E_INVALIDARG;
    Bstr id;
    if (FAILED(control->get_Id(&id)) || !id.Get()) return E_INVALIDARG;
    int image = 0;
    if (id.View() == kButtonId) {
        image = kProtectImage;
    } else if (id.View() == kUnprotectButtonId) {
        image = kUnprotectImage;
    }
    // Detach passes the reference to the caller, who has to release it.
    if (image != 0 && Picture) *Picture = LoadPicture(image).Detach();
    return S_OK;
}

namespace {

// The callback's first argument, the ribbon control or ribbon object (null when it is none).
template <class Call>
HRESULT WithObjectArgument(DISPPARAMS* params, Call call)
{
    VARIANT object;
    VariantInit(&object);
    // The variant starts out empty, so an argument that cannot be fetched as an object reaches the
    // call as null.
    platform::com::GetArgument(params, 0, VT_DISPATCH, &object);
    // The pointer is borrowed: VariantClear releases it right after, so a callback that wants to
    // keep the object must take its own reference, as CustomUI_Loaded does through QueryInterface.
    const HRESULT hr = call(object.vt == VT_DISPATCH ? object.pdispVal : nullptr);
    VariantClear(&object);
    return hr;
}

// A callback that answers a VARIANT_BOOL.
HRESULT BoolCallback(CConnect& self, HRESULT (CConnect::*member)(IDispatch*, VARIANT_BOOL*), DISPPARAMS* params,
                     VARIANT* result)
{
    return WithObjectArgument(params, [&](IDispatch* control) {
        // Starts as false, so a member that fails without writing an answer reports false.
        VARIANT_BOOL answer = VARIANT_FALSE;
        const HRESULT hr = (self.*member)(control, &answer);
        // The caller may pass no result; the member runs all the same, which matters for
        // Protect_GetEnabled because it also sets documentIsOurs_.
        if (result) {
            result->vt = VT_BOOL;
            result->boolVal = answer;
        }
        return hr;
    });
}

}  // namespace

// The late-bound members Office calls by name: the ribbon callbacks.
const platform::com::DispatchTable<CConnect>& CConnect::Members()
{
    // Built on the first call and shared by all instances, which works because the handlers
    // capture no object and receive it as an argument.
    static const platform::com::DispatchTable<CConnect> table = {
        {u"GetRibbonImage", 1, DISPATCH_METHOD,
         [](CConnect& self, WORD, DISPPARAMS* params, VARIANT* result) {
             return WithObjectArgument(params, [&](IDispatch* control) {
                 IPictureDisp* picture = nullptr;
                 const HRESULT hr = self.GetRibbonImage(control, &picture);
                 // The picture's reference has one owner: on success it moves into the result,
                 // whose receiver releases it. Without a result, or on failure, it is released
                 // here.
                 if (result && SUCCEEDED(hr)) {
                     result->vt = VT_DISPATCH;
                     result->pdispVal = picture;
                 } else if (picture) {
                     picture->Release();
                 }
                 return hr;
             });
         }},
        {u"Protect_Click", 2, DISPATCH_METHOD,
         [](CConnect& self, WORD, DISPPARAMS* params, VARIANT*) {
             // A click has no return value, so the result argument is left unused.
             return WithObjectArgument(params, [&](IDispatch* control) { return self.Protect_Click(control); });
         }},
        {u"Protect_GetPressed", 3, DISPATCH_METHOD,
         [](CConnect& self, WORD, DISPPARAMS* params, VARIANT* result) {
             return BoolCallback(self, &CConnect::Protect_GetPressed, params, result);
         }},
        {u"CustomUI_Loaded", 4, DISPATCH_METHOD,
         [](CConnect& self, WORD, DISPPARAMS* params, VARIANT*) {
             // The argument here is the ribbon object itself, not a control as in the other
             // callbacks.
             return WithObjectArgument(params, [&](IDispatch* ribbon) { return self.CustomUI_Loaded(ribbon); });
         }},
        {u"Protect_GetEnabled", 5, DISPATCH_METHOD,
         [](CConnect& self, WORD, DISPPARAMS* params, VARIANT* result) {
             return BoolCallback(self, &CConnect::Protect_GetEnabled, params, result);
         }},
    };
    return table;
}

}  // namespace deskvane
