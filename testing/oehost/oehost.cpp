#include "oehost.h"

#include <mutex>

#include "platform/ui_controls.h"

namespace oehost {
namespace {

LRESULT CALLBACK PlainProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(hwnd, m, wp, lp);
}

WNDPROC g_mainProc = &PlainProc;
WNDPROC g_noteProc = &PlainProc;

// Classes of Outlook Express's own that behave like plain windows here.
constexpr const char16_t* kPlainClasses[] = {
    u"SizableRebar",
    u"ReBarWindow32",
    u"Outlook Express Message View",
    u"Outlook Express Message List",
    u"ME_DocHost",
    u"##MimeEdit_Server",
    u"Internet Explorer_Server",
    u"RichEdDoc Class",
    u"OE_InfoWindow",
    u"OE_Envelope",
    u"SysTabControl32",
};

HWND Child(HWND parent, const char16_t* cls, int id = 0, const char16_t* text = u"", DWORD style = 0)
{
    return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 100, 20, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
}

void AddButtons(HWND toolbar, std::initializer_list<int> commands)
{
    for (int command : commands) {
        TBBUTTON button{};
        button.idCommand = command;
        button.fsState = TBSTATE_ENABLED;
        SendMessageW(toolbar, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&button));
    }
}

void AddRebar(HWND window)
{
    HWND sizable = Child(window, u"SizableRebar");
    HWND rebar = Child(sizable, u"ReBarWindow32");
    HWND standard = Child(rebar, TOOLBARCLASSNAMEW);
    AddButtons(standard, {40411, 40237, 40263, 40264});
    HWND menuBar = Child(rebar, TOOLBARCLASSNAMEW);
    AddButtons(menuBar, {1, 2, 3, 4, 5, 6});  // File, Edit, View, Tools, Message, Help
}

void AddBody(HWND parent, BodyKind kind)
{
    HWND host = Child(parent, u"ME_DocHost");
    HWND server = Child(host, u"##MimeEdit_Server");
    if (kind == BodyKind::Html) {
        Child(server, u"Internet Explorer_Server");
    } else {
        HWND doc = Child(server, u"RichEdDoc Class");
        Child(doc, RICHEDIT_CLASSW, 0, u"", ES_MULTILINE);
    }
}

HWND Top(const char16_t* cls, const char16_t* title, HWND owner = nullptr)
{
    return CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, owner, nullptr, nullptr, nullptr);
}

}  // namespace

void SetClassProcedures(WNDPROC mainProc, WNDPROC noteProc)
{
    g_mainProc = mainProc;
    g_noteProc = noteProc;
}

void RegisterClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto add = [](const char16_t* name, WNDPROC proc) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = proc;
            wc.lpszClassName = name;
            RegisterClassExW(&wc);
        };
        add(u"Outlook Express Browser Class", g_mainProc);
        add(u"ATH_Note", g_noteProc);
        for (const char16_t* name : kPlainClasses) add(name, &PlainProc);
        // The message list is the system's list view under another name.
        WNDCLASSEXW list{};
        list.cbSize = sizeof list;
        if (GetClassInfoExW(nullptr, WC_LISTVIEWW, &list)) {
            list.lpszClassName = u"ATL:SysListView32";
            RegisterClassExW(&list);
        }
    });
}

HWND CreateMainWindow(BodyKind body)
{
    RegisterClasses();
    HWND main = Top(u"Outlook Express Browser Class", u"Outlook Express");
    AddRebar(main);
    HWND view = Child(main, u"Outlook Express Message View");
    HWND list = Child(view, u"Outlook Express Message List");
    Child(list, u"ATL:SysListView32", 0, u"", LVS_REPORT);
    AddButtons(Child(view, TOOLBARCLASSNAMEW), {});  // the paper-clip toolbar
    AddBody(main, body);
    Child(main, u"OE_InfoWindow");
    ShowWindow(main, SW_SHOWNORMAL);
    return main;
}

HWND CreateNoteWindow(NoteKind kind)
{
    RegisterClasses();
    HWND note = Top(u"ATH_Note", kind == NoteKind::Read ? u"Message" : u"New Message");
    AddRebar(note);
    HWND envelope = Child(note, u"OE_Envelope");
    if (kind == NoteKind::Write) Child(envelope, WC_COMBOBOXW, kAccountComboId, u"", CBS_DROPDOWNLIST);
    switch (kind) {
        case NoteKind::Read:
            for (int id : {kFromFieldId, kToFieldId, kCcFieldId, kSubjectFieldId}) Child(envelope, RICHEDIT_CLASSW, id);
            break;
        case NoteKind::Write:
            for (int id : {kToFieldId, kCcFieldId, kBccFieldId, kSubjectFieldId}) Child(envelope, RICHEDIT_CLASSW, id);
            break;
        case NoteKind::News:
            for (int id = 0; id < 7; ++id) Child(envelope, RICHEDIT_CLASSW, kFromFieldId + id);
            break;
    }
    Child(envelope, WC_LISTVIEWW, kAttachmentListId, u"", LVS_REPORT);
    AddBody(note, BodyKind::Html);
    HWND tabs = Child(note, u"SysTabControl32");
    for (const char16_t* tab : {u"Edit", u"Source", u"Preview"}) Child(tabs, u"STATIC", 0, tab);
    ShowWindow(note, SW_SHOWNORMAL);
    return note;
}

HWND CreateDialogWindow(HWND owner, const std::u16string& title)
{
    RegisterClasses();
    HWND dialog = CreateWindowExW(0, u"#32770", title.c_str(), WS_POPUP | WS_CAPTION, 0, 0, 200, 100, owner, nullptr,
                                  nullptr, nullptr);
    if (!dialog) return nullptr;
    Child(dialog, u"BUTTON", IDOK, u"OK", BS_DEFPUSHBUTTON);
    ShowWindow(dialog, SW_SHOW);
    return dialog;
}

HWND FindDescendant(HWND parent, const std::u16string& className, int id)
{
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char16_t buffer[256];
        int n = GetClassNameW(child, buffer, 256);
        if (std::u16string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)) == className &&
            (id == -1 || GetDlgCtrlID(child) == id))
            return child;
        if (HWND found = FindDescendant(child, className, id)) return found;
    }
    return nullptr;
}

}  // namespace oehost
