/*
 * Plays the decryption server and the hook library in process, so that a read-path test can run a
 * whole decryption. One static DecryptScript joins the parts: a test fills in the answers, the
 * temporary message serves them, and the decryptor writes back what it was handed. SetUp puts the
 * class overrides and the CBT hook in place before the main window exists, and TearDown takes them
 * away once the windows are gone. The other helpers start a decryption and read back what a window
 * shows or the record kept on its body.
 */
#include "read_fixture.h"

#include "baselib/KrLogging.h"
#include "platform/com_variant.h"
#include "platform/html.h"
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

namespace readtest {
namespace {

// Hands the host's windows to the plug-in as the hook library does: notes when they are created,
// dialogs when they are activated.
LRESULT CALLBACK AttachHook(int code, WPARAM wp, LPARAM lp)
{
    // For these two codes wParam is the window handle. For other codes it may be something else,
    // so the class name is read for these two alone.
    auto window = reinterpret_cast<HWND>(wp);
    char16_t cls[64] = {};
    if (code == HCBT_CREATEWND || code == HCBT_ACTIVATE) GetClassNameW(window, cls, 64);
    if (code == HCBT_CREATEWND && std::u16string(cls) == u"ATH_Note") kroe::AttachOEWindow(window, nullptr);
    // Activation comes again each time a dialog regains focus, so the same dialog can be handed
    // over more than once.
    if (code == HCBT_ACTIVATE && std::u16string(cls) == u"#32770") kroe::AttachOEWindow(window, nullptr);
    return CallNextHookEx(nullptr, code, wp, lp);
}

// Reads from the stream's current position to its end, without rewinding. A null pointer or an
// object that is no stream gives an empty string, and a failed read keeps what came before it.
// 5000 bytes arrive as 4096, then 904, then a read of 0 that ends the loop.
std::string StreamBytes(IUnknown* unknown)
{
    platform::com::ComPtr<IStream> stream;
    if (!unknown || FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) return {};
    std::string bytes;
    char buffer[4096];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) bytes.append(buffer, read);
    return bytes;
}

}  // namespace

DecryptScript& Script()
{
    // One script serves the whole process, so SetUp and TearDown each assign a fresh one to keep a
    // test's answers out of the next.
    static DecryptScript script;
    return script;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

STDMETHODIMP ScriptedDecryptor::get_DecryptionResult(LONGLONG, IUnknown* unknown, IUnknown*,
                                                     tagDecryptionResult* result)
{
    DecryptScript& s = Script();
    // Counted before anything can fail, so calls includes attempts that return E_FAIL.
    ++s.calls;
    platform::com::ComPtr<IReceivedMessage> received;
    if (FAILED(unknown->QueryInterface(IID_IReceivedMessage, reinterpret_cast<void**>(&received)))) return E_FAIL;
    LONG page = 0;
    platform::com::Bstr text;
    received->get_HTMLBody(&page, &text);
    s.html = text.Str();
    received->get_TextBody(&page, &text);
    s.text = text.Str();
    received->get_SenderAddress(&text);
    s.sender = text.Str();
    // These describe the latest call alone, while calls keeps adding up.
    s.names.clear();
    s.contents.clear();
    LONG count = 0;
    received->get_AttachmentCount(&count);
    for (LONG i = 0; i < count; ++i) {
        LONG id = 0;
        platform::com::Bstr name;
        platform::com::ComPtr<IUnknown> stream;
        // A failing item is skipped in both vectors. They stay in step with each other, but if
        // item 0 fails, item 1 is found at names[0].
        if (FAILED(received->get_AttachmentItem(i, &id, &name, &stream))) continue;
        s.names.push_back(name.Str());
        s.contents.push_back(StreamBytes(stream.Get()));
    }
    // Runs after the message is recorded and before the answer is written, so a callback that
    // changes the script's result changes what this very call returns.
    if (s.during) s.during(received.Get());
    *reinterpret_cast<std::int32_t*>(result) = s.result;
    return S_OK;
}

STDMETHODIMP ScriptedTemporary::get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream)
{
    const auto& attachments = Script().attachments;
    if (index < 0 || static_cast<std::size_t>(index) >= attachments.size()) return E_INVALIDARG;
    const auto& [n, bytes] = attachments[static_cast<std::size_t>(index)];
    *id = index;
    *name = SysAllocStringLen(n.data(), static_cast<UINT>(n.size()));
    IStream* s = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    ULONG written = 0;
    s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER zero{};
    // Writing left the position at the end, where a reader would get no bytes. The caller then
    // receives the only reference, and the memory is freed with its last release.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    *stream = s;
    return S_OK;
}

// The base class comes first because the folders lie under its root. A failed ASSERT here skips
// the test body but not TearDown, which therefore copes with a main window that was never made.
void ReadTest::SetUp()
{
    PlatformRootTest::SetUp();
    temp_ = root().path() / "temp";
    files_ = root().path() / "files";
    fs::create_directories(temp_);
    // The user's own temporary folder, as the platform's temporaries take it.
    fs::permissions(temp_, fs::perms::owner_all);
    fs::create_directories(files_);
    setenv("TMP", temp_.c_str(), 1);
    oehost::SetVersion(OEVersionText());
    Script() = DecryptScript{};
    driver_ = std::make_shared<platform::ui::ScriptedDriver>();
    // A dialog the test has no answer for becomes a test failure that names it.
    driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    platform::ui::SetDriver(driver_);
    // Both overrides must stand before a window is attached, since attaching the first one can
    // start the session.
    session_ = std::make_unique<platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin>>(CLSID_Plugin);
    temporary_ =
        std::make_unique<platform::com::testing::ScopedClassOverride<ScriptedTemporary>>(CLSID_TemporaryMessage);
    ScriptedDecryptor::CreateInstance(nullptr, IID_IMessageDecryptor,
                                      reinterpret_cast<void**>(&krbrowser::Script().decryptor));
    // The null module and the current thread's id limit the hook to windows of this thread.
    hook_ = SetWindowsHookExW(WH_CBT, &AttachHook, nullptr, GetCurrentThreadId());
    main_ = oehost::CreateMainWindow();
    // The hook attaches only notes and dialogs, so the main window is attached directly.
    ASSERT_EQ(kroe::AttachOEWindow(main_, nullptr), 1);
    // The plug-in starts its session once per process, with its first window; an earlier test's
    // last window ended it, so it is started again here as that first window would.
    SendMessageW(main_, WM_NULL, 0, 0);  // the main window finds its message list at its next message
    if (!Utility()->HasSession()) {
        KrLog_Initialize(u"KROE");
        ASSERT_TRUE(Utility()->Initialize("OutlookExpress", main_));
    }
}

void ReadTest::TearDown()
{
    for (HWND note : notes_)
        if (IsWindow(note)) DestroyWindow(note);
    if (IsWindow(main_)) DestroyWindow(main_);
    UnhookWindowsHookEx(hook_);
    RemoveTempFolders();
    krbrowser::Script().decryptor = nullptr;
    temporary_.reset();
    session_.reset();
    Script() = DecryptScript{};
    platform::ui::ResetDriver();
    unsetenv("TMP");
    PlatformRootTest::TearDown();
}

// Nothing is attached explicitly here: the hook does it while the window is being created. The
// handle is kept so that TearDown can destroy the note.
HWND ReadTest::NewNote(oehost::NoteKind kind, oehost::BodyKind body)
{
    oehost::WindowOptions options;
    options.body = body;
    HWND note = oehost::CreateNoteWindow(kind, options);
    notes_.push_back(note);
    return note;
}

// Gives -1 when the window has no handler. For the main window the answer is 1 or 0, for whether
// the preview decryption ran; for a note it is the controller's own return value.
int ReadTest::Decrypt(HWND window)
{
    KrGUIHandler* handler = Handler(window);
    if (!handler) return -1;
    if (window == main_) {
        if (!handler->MessageList()) handler->FindMessageListWindow(main_);
        return handler->InvokeDecryptionInPreviewPane() ? 1 : 0;
    }
    handler->AttachExplorerProc(COMPOSE_WIN_TYPE);
    KrDecryptionController controller(Utility(), handler);
    return controller.DecryptMessage(COMPOSE_WIN_TYPE);
}

std::u16string ReadTest::BodyHtml(HWND window)
{
    auto document = oehost::BodyDocument(window);
    platform::com::ComPtr<IHTMLElement> body;
    if (!document || FAILED(document->get_body(&body)) || !body) return {};
    platform::com::Bstr html;
    body->get_innerHTML(&html);
    return html.Str();
}

std::u16string ReadTest::BodyAttribute(HWND window, const char16_t* name)
{
    auto document = oehost::BodyDocument(window);
    platform::com::ComPtr<IHTMLElement> body;
    if (!document || FAILED(document->get_body(&body)) || !body) return {};
    VARIANT value;
    VariantInit(&value);
    platform::com::Bstr attribute(name);
    body->getAttribute(attribute.Get(), 0, &value);
    // An attribute of another type, such as a number, reads as empty. The text is copied out
    // before VariantClear frees it.
    std::u16string out = value.vt == VT_BSTR ? std::u16string(platform::com::BstrView(value.bstrVal)) : u"";
    VariantClear(&value);
    return out;
}

void ShareTmpWhereAnotherAccountMadeTheSaveFolder(const fs::path& shared)
{
    fs::create_directories(shared / "oeattdir");
    std::ofstream(shared / "oeattdir" / "theirs.txt") << "theirs";
    // The modes are set explicitly because the umask can trim those of new folders. With the
    // sticky bit, anyone may add entries but not remove another account's. A failed ASSERT leaves
    // only this helper, before TMP is changed.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod((shared / "oeattdir").c_str(), 0777), 0);
    // Only root can give a folder away. Under another account the folder stays the test's own and
    // just its mode is as described.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((shared / "oeattdir").c_str(), 65534, 65534), 0);
    }
    setenv("TMP", shared.c_str(), 1);
}

void ExpectTheOtherAccountsSaveFolderUntouched(const fs::path& shared)
{
    // Exactly one entry means nothing was added beside theirs.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared / "oeattdir"), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadFile(shared / "oeattdir" / "theirs.txt"), "theirs");
}

// Looks on the HTML body first, or on the rich edit control if there is none, then on the
// handler's Explorer window. The result is null when neither carries the property; otherwise it
// points at the window's own record, which the caller must not free.
const DecryptStatus* ReadTest::Record(HWND window)
{
    HWND body = oehost::FindDescendant(window, u"Internet Explorer_Server");
    if (!body) body = oehost::FindDescendant(window, u"RichEdit20W");
    for (HWND b : {body, Handler(window) ? Handler(window)->Explorer() : nullptr})
        if (b && GetPropW(b, kDecryptionInfoProperty))
            return static_cast<const DecryptStatus*>(GetPropW(b, kDecryptionInfoProperty));
    return nullptr;
}

}  // namespace readtest
