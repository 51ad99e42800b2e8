// The Office 2007 interfaces a COM add-in calls and implements: the add-in connection, the ribbon
// extension with its controls, the custom encryption provider for Open XML documents, and the
// small part of the Word, Excel and PowerPoint object models that an add-in reads (the active
// document with its full name and encryption-provider setting, the document collections' counts,
// the command bars, windows) with the three application event interfaces.
//
// Nothing here is implemented by the platform: the add-in implements the extension interfaces, and
// a test host plays the applications. Every method returns an HRESULT; a property getter with a
// null out pointer answers E_POINTER, and one that has nothing to give answers S_OK with null.
#pragma once

#include "platform/com_base.h"
#include "platform/com_bstr.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"
#include "platform/oleacc.h"

// ---------------------------------------------------------------------------------------------
// Add-in connection
// ---------------------------------------------------------------------------------------------
enum ext_ConnectMode { ext_cm_AfterStartup = 0, ext_cm_Startup = 1, ext_cm_External = 2, ext_cm_CommandLine = 3 };
enum ext_DisconnectMode { ext_dm_HostShutdown = 0, ext_dm_UserClosed = 1 };

struct _IDTExtensibility2 : IDispatch {
    STDMETHOD(OnConnection)
    (IDispatch* Application, LONG ConnectMode, IDispatch* AddInInst, SAFEARRAY** custom) PURE;
    STDMETHOD(OnDisconnection)(LONG RemoveMode, SAFEARRAY** custom) PURE;
    STDMETHOD(OnAddInsUpdate)(SAFEARRAY** custom) PURE;
    STDMETHOD(OnStartupComplete)(SAFEARRAY** custom) PURE;
    STDMETHOD(OnBeginShutdown)(SAFEARRAY** custom) PURE;

protected:
    ~_IDTExtensibility2() = default;
};
PLATFORM_DEFINE_IID(_IDTExtensibility2, IDispatch, "{B65AD801-ABAF-11D0-BB8B-00A0C90F2744}");

// ---------------------------------------------------------------------------------------------
// Ribbon
// ---------------------------------------------------------------------------------------------
struct IRibbonExtensibility : IDispatch {
    STDMETHOD(GetCustomUI)(BSTR RibbonID, BSTR* RibbonXml) PURE;

protected:
    ~IRibbonExtensibility() = default;
};
PLATFORM_DEFINE_IID(IRibbonExtensibility, IDispatch, "{000C0396-0000-0000-C000-000000000046}");

// The loaded ribbon: Invalidate makes the host ask every dynamic callback again.
struct IRibbonUI : IDispatch {
    STDMETHOD(Invalidate)() PURE;
    STDMETHOD(InvalidateControl)(BSTR ControlID) PURE;

protected:
    ~IRibbonUI() = default;
};
PLATFORM_DEFINE_IID(IRibbonUI, IDispatch, "{000C03A7-0000-0000-C000-000000000046}");

// The control a callback is made for: its id from the ribbon XML and the window it belongs to.
struct IRibbonControl : IDispatch {
    STDMETHOD(get_Id)(BSTR* Id) PURE;
    STDMETHOD(get_Context)(IDispatch** Context) PURE;
    STDMETHOD(get_Tag)(BSTR* Tag) PURE;

protected:
    ~IRibbonControl() = default;
};
PLATFORM_DEFINE_IID(IRibbonControl, IDispatch, "{000C0395-0000-0000-C000-000000000046}");

// ---------------------------------------------------------------------------------------------
// Pictures (a bitmap handed to the host as an OLE picture)
// ---------------------------------------------------------------------------------------------
using OLE_HANDLE = UINT;
using OLE_XSIZE_HIMETRIC = LONG;
using OLE_YSIZE_HIMETRIC = LONG;
#define PICTYPE_BITMAP 1

struct IPictureDisp : IDispatch {
    STDMETHOD(get_Handle)(OLE_HANDLE* handle) PURE;
    STDMETHOD(get_Type)(SHORT* type) PURE;
    // The picture's size in pixels (the stand-in keeps no device resolution).
    STDMETHOD(get_Width)(OLE_XSIZE_HIMETRIC* width) PURE;
    STDMETHOD(get_Height)(OLE_YSIZE_HIMETRIC* height) PURE;

protected:
    ~IPictureDisp() = default;
};
PLATFORM_DEFINE_IID(IPictureDisp, IDispatch, "{7BF80981-BF32-101A-8BBB-00AA00300CAB}");

// ---------------------------------------------------------------------------------------------
// Custom encryption provider of Open XML documents
// ---------------------------------------------------------------------------------------------
enum EncProvDetail {
    encprovdetUrl = 0,
    encprovdetAlgorithm = 1,
    encprovdetBlockCipher = 2,
    encprovdetBlockCipherSize = 3,
    encprovdetCipherMode = 4,
};

struct EncryptionProvider : IDispatch {
    STDMETHOD(GetProviderDetail)(LONG encprovdet, VARIANT* pvar) PURE;
    STDMETHOD(NewSession)(IUnknown* ParentWindow, LONG* SessionHandle) PURE;
    STDMETHOD(Authenticate)
    (IUnknown* ParentWindow, IUnknown* EncryptionData, ULONG* PermissionsMask, LONG* SessionHandle) PURE;
    STDMETHOD(CloneSession)(LONG SessionHandle, LONG* SessionHandleClone) PURE;
    STDMETHOD(EndSession)(LONG SessionHandle) PURE;
    STDMETHOD(Save)(LONG SessionHandle, IUnknown* EncryptionData, LONG* EncryptionDataSize) PURE;
    STDMETHOD(EncryptStream)
    (LONG SessionHandle, BSTR StreamName, IUnknown* UnencryptedStream, IUnknown* EncryptedStream) PURE;
    STDMETHOD(DecryptStream)
    (LONG SessionHandle, BSTR StreamName, IUnknown* EncryptedStream, IUnknown* UnencryptedStream) PURE;
    STDMETHOD(ShowSettings)
    (LONG SessionHandle, IUnknown* ParentWindow, VARIANT_BOOL ReadOnly, VARIANT_BOOL* Remove) PURE;

protected:
    ~EncryptionProvider() = default;
};
PLATFORM_DEFINE_IID(EncryptionProvider, IDispatch, "{000CD809-0000-0000-C000-000000000046}");

// ---------------------------------------------------------------------------------------------
// Object models of the three applications (only what an add-in reads)
// ---------------------------------------------------------------------------------------------
// Command bars (tool bars and menu bars of both hosts). Optional arguments are VARIANTs; an
// omitted one is VT_EMPTY or VT_ERROR (DISP_E_PARAMNOTFOUND). Indexes count from 1. Every bar and
// control also answers IAccessible (its accessible parent leads to the window that shows it) and
// IOleWindow (that window).
enum MsoControlType : LONG { msoControlButton = 1, msoControlEdit = 2, msoControlPopup = 10 };
enum MsoButtonStyle : LONG {
    msoButtonAutomatic = 0,
    msoButtonIcon = 1,
    msoButtonCaption = 2,
    msoButtonIconAndCaption = 3
};
enum MsoBarPosition : LONG { msoBarLeft = 0, msoBarTop = 1, msoBarRight = 2, msoBarBottom = 3, msoBarFloating = 4 };
enum MsoBarProtection : LONG {
    msoBarNoProtection = 0,
    msoBarNoCustomize = 1,
    msoBarNoResize = 2,
    msoBarNoChangeVisible = 8
};

struct CommandBar;
struct CommandBarControls;

struct CommandBarControl : IDispatch {
    STDMETHOD(get_Type)(LONG* type) PURE;
    STDMETHOD(get_Id)(LONG* id) PURE;
    STDMETHOD(get_Caption)(BSTR* caption) PURE;
    STDMETHOD(put_Caption)(BSTR caption) PURE;
    STDMETHOD(get_Tag)(BSTR* tag) PURE;
    STDMETHOD(put_Tag)(BSTR tag) PURE;
    STDMETHOD(get_Visible)(VARIANT_BOOL* visible) PURE;
    STDMETHOD(put_Visible)(VARIANT_BOOL visible) PURE;
    STDMETHOD(get_Enabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(put_Enabled)(VARIANT_BOOL enabled) PURE;
    STDMETHOD(get_BeginGroup)(VARIANT_BOOL* begins) PURE;
    STDMETHOD(put_BeginGroup)(VARIANT_BOOL begins) PURE;
    // Place in the parent's controls (from 1).
    STDMETHOD(get_Index)(LONG* index) PURE;
    // The bar that holds the control (a popup's controls: the popup's own bar).
    STDMETHOD(get_Parent)(CommandBar** parent) PURE;
    STDMETHOD(Delete)(VARIANT temporary) PURE;

protected:
    ~CommandBarControl() = default;
};
PLATFORM_DEFINE_IID(CommandBarControl, IDispatch, "{000C0308-0000-0000-C000-000000000046}");

// A button (controls of type msoControlButton answer it).
struct _CommandBarButton : CommandBarControl {
    STDMETHOD(get_Style)(LONG* style) PURE;
    STDMETHOD(put_Style)(LONG style) PURE;
    STDMETHOD(get_FaceId)(LONG* face) PURE;
    STDMETHOD(put_FaceId)(LONG face) PURE;
    // Takes the face from the clipboard (CF_DIB, with the "Toolbar Button Face" and "Toolbar
    // Button Mask" formats when present); E_FAIL when the clipboard holds no picture.
    STDMETHOD(PasteFace)() PURE;

protected:
    ~_CommandBarButton() = default;
};
PLATFORM_DEFINE_IID(_CommandBarButton, CommandBarControl, "{000C030E-0000-0000-C000-000000000046}");

// A popup menu (controls of type msoControlPopup answer it).
struct CommandBarPopup : CommandBarControl {
    STDMETHOD(get_Controls)(CommandBarControls** controls) PURE;

protected:
    ~CommandBarPopup() = default;
};
PLATFORM_DEFINE_IID(CommandBarPopup, CommandBarControl, "{000C030A-0000-0000-C000-000000000046}");

struct CommandBarControls : IDispatch {
    STDMETHOD(get_Count)(LONG* count) PURE;
    STDMETHOD(get_Item)(VARIANT index, CommandBarControl** control) PURE;
    // Before: the place of the new control (1 to Count + 1), omitted: at the end.
    STDMETHOD(Add)
    (VARIANT type, VARIANT id, VARIANT parameter, VARIANT before, VARIANT temporary, CommandBarControl** control) PURE;

protected:
    ~CommandBarControls() = default;
};
PLATFORM_DEFINE_IID(CommandBarControls, IDispatch, "{000C0306-0000-0000-C000-000000000046}");

struct CommandBar : IDispatch {
    STDMETHOD(get_Name)(BSTR* name) PURE;
    STDMETHOD(get_Visible)(VARIANT_BOOL* visible) PURE;
    STDMETHOD(put_Visible)(VARIANT_BOOL visible) PURE;
    STDMETHOD(get_Enabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(put_Enabled)(VARIANT_BOOL enabled) PURE;
    // The row of a docked bar; -1 for the last row.
    STDMETHOD(get_RowIndex)(LONG* row) PURE;
    STDMETHOD(put_RowIndex)(LONG row) PURE;
    STDMETHOD(get_Protection)(LONG* protection) PURE;
    STDMETHOD(put_Protection)(LONG protection) PURE;
    STDMETHOD(get_Controls)(CommandBarControls** controls) PURE;
    // The first control matching every criterion given (Recursive: inside popups too; Visible
    // true: visible controls only); S_OK with null when none matches.
    STDMETHOD(FindControl)
    (VARIANT type, VARIANT id, VARIANT tag, VARIANT visible, VARIANT recursive, CommandBarControl** control) PURE;
    STDMETHOD(Delete)() PURE;

protected:
    ~CommandBar() = default;
};
PLATFORM_DEFINE_IID(CommandBar, IDispatch, "{000C0304-0000-0000-C000-000000000046}");

// The bars of one window; a connection-point container with _CommandBarsEvents (OnUpdate).
struct _CommandBars : IDispatch {
    // Runs the built-in control named `idMso` as if the user had chosen it.
    STDMETHOD(ExecuteMso)(BSTR idMso) PURE;
    STDMETHOD(get_Count)(LONG* count) PURE;
    // By number (VT_I4) or name (VT_BSTR); E_INVALIDARG when there is none.
    STDMETHOD(get_Item)(VARIANT index, CommandBar** bar) PURE;
    // The first control of any bar (inside popups too) matching every criterion given; S_OK with
    // null when none matches.
    STDMETHOD(FindControl)(VARIANT type, VARIANT id, VARIANT tag, VARIANT visible, CommandBarControl** control) PURE;
    // Position: an MsoBarPosition (top when omitted); the new bar is docked on the last row.
    STDMETHOD(Add)(VARIANT name, VARIANT position, VARIANT menuBar, VARIANT temporary, CommandBar** bar) PURE;

protected:
    ~_CommandBars() = default;
};
PLATFORM_DEFINE_IID(_CommandBars, IDispatch, "{000C0302-0000-0000-C000-000000000046}");

// Event dispinterfaces of the bars: a button's Click (DISPID 1; arguments: the control as
// IDispatch, then the cancel-default VARIANT_BOOL by reference) and the bars' OnUpdate (DISPID 1,
// no arguments). A click reaches the sinks of every live button that carries the same non-empty
// tag, as the host raises it.
inline constexpr IID DIID__CommandBarButtonEvents = platform::MakeGuid("{000C0351-0000-0000-C000-000000000046}");
inline constexpr IID DIID__CommandBarsEvents = platform::MakeGuid("{000C0352-0000-0000-C000-000000000046}");

// A document collection (Documents, Workbooks, Presentations): only its count.
struct OfficeDocumentCollection : IDispatch {
    STDMETHOD(get_Count)(LONG* count) PURE;

protected:
    ~OfficeDocumentCollection() = default;
};
PLATFORM_DEFINE_IID(OfficeDocumentCollection, IDispatch, "{0002096C-0000-0000-C000-000000000046}");

// A document, workbook or presentation: its full name (for an object edited inside another
// document, "Document in ...", "Worksheet in ..." or "Presentation in ...") and the CLSID in braces
// of the provider that encrypts it (empty when none).
struct OfficeDocument : IDispatch {
    STDMETHOD(get_FullName)(BSTR* name) PURE;
    STDMETHOD(get_EncryptionProvider)(BSTR* provider) PURE;
    STDMETHOD(put_EncryptionProvider)(BSTR provider) PURE;
    // The command bars of the document's window (Word) or null.
    STDMETHOD(get_CommandBars)(_CommandBars** bars) PURE;
    // The application the document belongs to, as IDispatch.
    STDMETHOD(get_Application)(IDispatch** application) PURE;

protected:
    ~OfficeDocument() = default;
};
PLATFORM_DEFINE_IID(OfficeDocument, IDispatch, "{0002096B-0000-0000-C000-000000000046}");

// The shape the three application interfaces share; each application answers only its own IID.
struct OfficeApplication : IDispatch {
    // The active document, workbook or presentation; S_OK with null when none is open.
    STDMETHOD(get_ActiveDocument)(OfficeDocument** document) PURE;
    STDMETHOD(get_Documents)(OfficeDocumentCollection** documents) PURE;
    STDMETHOD(get_CommandBars)(_CommandBars** bars) PURE;

protected:
    ~OfficeApplication() = default;
};

struct ExcelApplication : OfficeApplication {
protected:
    ~ExcelApplication() = default;
};
PLATFORM_DEFINE_IID(ExcelApplication, IDispatch, "{000208D5-0000-0000-C000-000000000046}");

struct WordApplication : OfficeApplication {
protected:
    ~WordApplication() = default;
};
PLATFORM_DEFINE_IID(WordApplication, IDispatch, "{00020970-0000-0000-C000-000000000046}");

struct PowerPointApplication : OfficeApplication {
protected:
    ~PowerPointApplication() = default;
};
PLATFORM_DEFINE_IID(PowerPointApplication, IDispatch, "{91493442-5A91-11CF-8700-00AA0060263B}");

// Windows a ribbon control's context can be. A Word window leads to its document, a PowerPoint
// document window to its presentation; an Excel window is reached late-bound through its
// "Application" property.
struct WordWindow : IDispatch {
    STDMETHOD(get_Document)(OfficeDocument** document) PURE;

protected:
    ~WordWindow() = default;
};
PLATFORM_DEFINE_IID(WordWindow, IDispatch, "{00020962-0000-0000-C000-000000000046}");

struct PowerPointDocumentWindow : IDispatch {
    STDMETHOD(get_Presentation)(OfficeDocument** presentation) PURE;

protected:
    ~PowerPointDocumentWindow() = default;
};
PLATFORM_DEFINE_IID(PowerPointDocumentWindow, IDispatch, "{91493457-5A91-11CF-8700-00AA0060263B}");

// A Word document's e-mail (the document's late-bound "Email" property): its author, null while
// the document is no e-mail being written.
struct WordEmail : IDispatch {
    STDMETHOD(get_CurrentEmailAuthor)(IDispatch** author) PURE;

protected:
    ~WordEmail() = default;
};
PLATFORM_DEFINE_IID(WordEmail, IDispatch, "{000209DD-0000-0000-C000-000000000046}");

// The application event interfaces (dispatch only: the events arrive through Invoke by id).
// Word's ApplicationEvents2, whose WindowActivate (kWordWindowActivate) carries the document and
// the window.
inline constexpr IID DIID_WordApplicationEventsWindow = platform::MakeGuid("{000209FE-0000-0000-C000-000000000046}");
inline constexpr IID DIID_ExcelAppEvents = platform::MakeGuid("{00024413-0000-0000-C000-000000000046}");
inline constexpr IID DIID_WordApplicationEvents2 = platform::MakeGuid("{00020A01-0000-0000-C000-000000000046}");
inline constexpr IID DIID_PowerPointEApplication = platform::MakeGuid("{914934C2-5A91-11CF-8700-00AA0060263B}");

// Dispatch ids of the events an add-in follows.
namespace office_events {
inline constexpr DISPID kExcelWindowActivate = 0x614;
inline constexpr DISPID kExcelWindowDeactivate = 0x615;
inline constexpr DISPID kExcelSheetSelectionChange = 0x616;
inline constexpr DISPID kExcelSheetBeforeDoubleClick = 0x617;
inline constexpr DISPID kExcelSheetDeactivate = 0x61A;
inline constexpr DISPID kExcelSheetChange = 0x61C;
inline constexpr DISPID kExcelNewWorkbook = 0x61D;
inline constexpr DISPID kExcelWorkbookOpen = 0x61F;
inline constexpr DISPID kExcelWorkbookDeactivate = 0x621;
inline constexpr DISPID kWordDocumentOpen = 4;
inline constexpr DISPID kWordNewDocument = 9;
inline constexpr DISPID kWordWindowActivate = 0xA;
inline constexpr DISPID kWordWindowDeactivate = 0xB;
inline constexpr DISPID kWordWindowSelectionChange = 0xC;
inline constexpr DISPID kPowerPointWindowSelectionChange = 0x7D1;
inline constexpr DISPID kPowerPointWindowActivate = 0x7D9;
inline constexpr DISPID kPowerPointWindowDeactivate = 0x7DA;
inline constexpr DISPID kPowerPointAfterNewPresentation = 0x7E4;
inline constexpr DISPID kPowerPointAfterPresentationOpen = 0x7E5;
}  // namespace office_events
