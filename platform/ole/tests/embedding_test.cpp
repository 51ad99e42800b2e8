// OLE embedding over the scripted server: objects made from files and from storages, and the
// editor's calls arriving on the container's thread while it pumps its messages.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/com_marshal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_guid.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ole_embedding.h"
#include "platform/ui.h"

namespace {

using platform::com::ComPtr;
namespace ot = platform::ole::testing;

// The docx and pdf registrations share this class, so the class alone does not tell them apart. A
// test that means one of them names its extension, as FailNextDoVerb(u"pdf", ...) does.
constexpr CLSID kPackageClass = platform::MakeGuid("{F4754C9B-64F5-4B40-8AF4-679732AC0607}");
constexpr CLSID kBinaryClass = platform::MakeGuid("{00020906-0000-0000-C000-000000000046}");
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Gives "<missing>" when the stream cannot be opened for whatever reason, so a failed comparison
// shows the difference from a stream that exists but is empty, which gives "".
std::string ReadStream(IStorage* storage, const char16_t* name)
{
    ComPtr<IStream> stream;
    if (FAILED(storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) return "<missing>";
    std::string bytes;
    char buffer[4096];
    // A read at the end succeeds with a count of zero, so the loop tests both the result and the
    // count. A read that fails part way also ends it, and the bytes gathered so far are returned.
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got) bytes.append(buffer, got);
    return bytes;
}

// A null name with STGM_DELETEONRELEASE gives a temporary storage that lasts as long as its
// references, so callers have no path to clean up. The check is EXPECT_EQ because the fatal ASSERT
// form cannot be used in a function that returns a value.
ComPtr<IStorage> MemoryStorage()
{
    ComPtr<IStorage> storage;
    EXPECT_EQ(StgCreateStorageEx(nullptr, kCreate | STGM_DELETEONRELEASE, STGFMT_STORAGE, 0, nullptr, nullptr,
                                 IID_IStorage, reinterpret_cast<void**>(&storage)),
              S_OK);
    return storage;
}

// The container's site: each SaveObject writes the object into a fresh storage, as a host does,
// and notes the thread it ran on.
class Site final : public platform::com::Object<Site, IOleClientSite, IAdviseSink> {
public:
    // Needs object to be set first, as it is used without a null test. The result of OleSave goes
    // back to the caller, even though SaveCompleted runs in either case.
    STDMETHODIMP SaveObject() override
    {
        saveThread = GetCurrentThreadId();
        ComPtr<IPersistStorage> persist;
        if (FAILED(object->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&persist)))) return E_FAIL;
        // Each save replaces the storage of the one before, so a test reads only the latest state
        // here and learns from saves how many there were.
        saved = MemoryStorage();
        HRESULT hr = OleSave(persist.Get(), saved.Get(), FALSE);
        // Saving leaves an object unable to write to its storage until this call. Passing null
        // tells it to go on with the storage it already has, as the fresh one is only a copy.
        persist->SaveCompleted(nullptr);
        ++saves;
        return hr;
    }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
    void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
    void STDMETHODCALLTYPE OnSave() override { ++onSave; }
    // PostQuitMessage posts to the queue of the calling thread. It ends the host's message loop
    // only because the call arrives on the host's thread; anywhere else the loop would keep
    // waiting and host.join() would not return.
    void STDMETHODCALLTYPE OnClose() override
    {
        closeThread = GetCurrentThreadId();
        PostQuitMessage(0);
    }

    // Borrowed, not counted: the test's own ComPtr keeps the object alive while calls can arrive.
    IOleObject* object = nullptr;
    ComPtr<IStorage> saved;
    std::atomic<int> saves{0}, onSave{0};
    DWORD saveThread = 0, closeThread = 0;
};

class EmbeddingTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The fourth argument names the stream that holds the embedded file: the tests read
        // report.docx back from "Package" and a.pdf from "CONTENTS".
        ot::RegisterServer(u"docx", kPackageClass, u"Document", u"Package", u"OpusApp");
        ot::RegisterServer(u"pdf", kPackageClass, u"PDF Document", u"CONTENTS", u"PdfViewer");
        ot::RegisterServer(u"doc", kBinaryClass, u"Binary Document", u"", u"OpusApp");
    }
    std::u16string Path(const char* name) const { return platform::U16((root().path() / name).string()); }
};

// The host thread plays the container and this thread plays the user at the editor. Save and Close
// are called here but must reach the site on the host's thread, which the thread ids compared at
// the end confirm.
TEST_F(EmbeddingTest, EditorSavesAndClosesThroughTheContainersThread)
{
    std::ofstream(platform::U8(Path("report.docx")), std::ios::binary) << "PK original";
    std::atomic<DWORD> hostThread{0};
    // The host's results leave its thread through these plain variables. They are read only after
    // host.join(), which orders the writes before the reads, so they need no lock.
    std::string savedPackage;
    int saves = 0, onSave = 0;
    DWORD saveThread = 0, closeThread = 0;
    std::thread host([&] {
        // This makes the thread a single-threaded apartment, which receives calls from other
        // threads through its message queue; the loop further down is what lets them in.
        CoInitialize(nullptr);
        {
            // The inner block releases the site, storage and object before CoUninitialize, which
            // must not run while they are still held.
            ComPtr<Site> site;
            ASSERT_EQ(Site::CreateInstance(nullptr, IID_IOleClientSite, reinterpret_cast<void**>(&site)), S_OK);
            ComPtr<IStorage> storage = MemoryStorage();
            ComPtr<IOleObject> object;
            ASSERT_EQ(OleCreateFromFile(CLSID_NULL, Path("report.docx").c_str(), IID_IOleObject, OLERENDER_NONE,
                                        nullptr, site.Get(), storage.Get(), reinterpret_cast<void**>(&object)),
                      S_OK);
            EXPECT_EQ(ReadStream(storage.Get(), u"Package"), "PK original");
            // Set before DoVerb, since a save can come in as soon as the editor is open.
            site->object = object.Get();
            DWORD connection = 0;
            ASSERT_EQ(object->Advise(site.Get(), &connection), S_OK);
            // These two names make up the window title checked below, "Editing host -
            // report.docx".
            object->SetHostNames(u"Editing host", u"report.docx");
            hostThread = GetCurrentThreadId();
            ASSERT_EQ(object->DoVerb(OLEIVERB_OPEN, nullptr, site.Get(), 0, nullptr, nullptr), S_OK);
            // DoVerb has returned with the editor still open, so the thread stays here to serve
            // it. GetMessageW gives 0 for the quit message that OnClose posts and -1 on an error;
            // testing for more than 0 stops on both.
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            object->Unadvise(connection);
            // Without a save there is no storage to read; savedPackage then stays empty and the
            // comparison after the join fails instead of a null pointer being used.
            if (site->saved) savedPackage = ReadStream(site->saved.Get(), u"Package");
            saves = site->saves;
            onSave = site->onSave;
            saveThread = site->saveThread;
            closeThread = site->closeThread;
        }
        CoUninitialize();
    });
    std::shared_ptr<ot::Editor> editor = ot::WaitForEditor(5000);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->Document(), "PK original");
    EXPECT_EQ(editor->Title(), u"Editing host - report.docx");
    editor->SetDocument("PK edited");
    EXPECT_EQ(editor->Save(), S_OK);
    editor->Close();
    host.join();
    EXPECT_EQ(savedPackage, "PK edited");
    // One save in the editor means one SaveObject and one OnSave, and closing afterwards must not
    // add another.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(onSave, 1);
    EXPECT_EQ(saveThread, hostThread.load());
    EXPECT_EQ(closeThread, hostThread.load());
}

// Here the file is itself a compound file, so its streams are checked directly in the object's
// storage rather than inside one package stream.
TEST_F(EmbeddingTest, BinaryDocumentsAreTheWholeTreeAndLoadFromTheirStorage)
{
    {
        // The block releases the stream and the storage before the file is opened again with
        // exclusive sharing.
        ComPtr<IStorage> file;
        ASSERT_EQ(StgCreateStorageEx(Path("old.doc").c_str(), kCreate, STGFMT_STORAGE, 0, nullptr, nullptr,
                                     IID_IStorage, reinterpret_cast<void**>(&file)),
                  S_OK);
        // OleLoad finds the server through the class recorded in the storage, so it has to be set
        // before the tree is copied.
        file->SetClass(kBinaryClass);
        ComPtr<IStream> stream;
        ASSERT_EQ(file->CreateStream(u"WordDocument", kCreate, 0, 0, &stream), S_OK);
        stream->Write("binary", 6, nullptr);
    }
    ComPtr<IStorage> copy = MemoryStorage();
    {
        ComPtr<IStorage> file;
        ASSERT_EQ(StgOpenStorageEx(Path("old.doc").c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, STGFMT_STORAGE, 0,
                                   nullptr, nullptr, IID_IStorage, reinterpret_cast<void**>(&file)),
                  S_OK);
        // With no exclusions, CopyTo takes every element and the class id as well, which is what
        // makes the copy loadable.
        ASSERT_EQ(file->CopyTo(0, nullptr, nullptr, copy.Get()), S_OK);
    }
    ComPtr<IOleObject> object;
    ASSERT_EQ(OleLoad(copy.Get(), IID_IOleObject, nullptr, reinterpret_cast<void**>(&object)), S_OK);
    LPOLESTR type = nullptr;
    ASSERT_EQ(object->GetUserType(USERCLASSTYPE_FULL, &type), S_OK);
    EXPECT_EQ(std::u16string(type), u"Binary Document");
    // The callee allocates the string with the COM task allocator and the caller frees it.
    CoTaskMemFree(type);

    ComPtr<IPersistStorage> persist;
    ASSERT_EQ(object->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&persist)), S_OK);
    // S_FALSE means unchanged: loading alone must not mark the object as needing a save.
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    ComPtr<IStorage> saved = MemoryStorage();
    // FALSE says that the target is not the storage the object was loaded from, so the object has
    // to write its whole content there.
    ASSERT_EQ(OleSave(persist.Get(), saved.Get(), FALSE), S_OK);
    EXPECT_EQ(ReadStream(saved.Get(), u"WordDocument"), "binary");
    STATSTG stat{};
    // Leaving out the name means that there is no string to free afterwards.
    saved->Stat(&stat, STATFLAG_NONAME);
    EXPECT_EQ(stat.clsid, kBinaryClass);

    // A new storage has no class recorded, so there is no server to find and the load is refused.
    ComPtr<IStorage> unknown = MemoryStorage();
    ComPtr<IOleObject> none;
    EXPECT_EQ(OleLoad(unknown.Get(), IID_IOleObject, nullptr, reinterpret_cast<void**>(&none)), REGDB_E_CLASSNOTREG);
}

TEST_F(EmbeddingTest, VerbsUnregisteredTypesAndScriptedFailures)
{
    std::ofstream(platform::U8(Path("a.pdf")), std::ios::binary) << "%PDF-1.4";
    std::ofstream(platform::U8(Path("a.rtf")), std::ios::binary) << "{\\rtf1}";
    ComPtr<IStorage> storage = MemoryStorage();
    ComPtr<IOleObject> object;
    // No server is registered for rtf. The same storage and pointer are used again for the pdf
    // just below, so the refusal must leave both usable.
    EXPECT_EQ(OleCreateFromFile(CLSID_NULL, Path("a.rtf").c_str(), IID_IOleObject, OLERENDER_NONE, nullptr, nullptr,
                                storage.Get(), reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(OleCreateFromFile(CLSID_NULL, Path("a.pdf").c_str(), IID_IOleObject, OLERENDER_NONE, nullptr, nullptr,
                                storage.Get(), reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(ReadStream(storage.Get(), u"CONTENTS"), "%PDF-1.4");

    ComPtr<IEnumOLEVERB> verbs;
    ASSERT_EQ(object->EnumVerbs(&verbs), S_OK);
    OLEVERB verb{};
    ULONG fetched = 0;
    ASSERT_EQ(verbs->Next(1, &verb, &fetched), S_OK);
    EXPECT_EQ(std::u16string(verb.lpszVerbName), u"&Edit");
    CoTaskMemFree(verb.lpszVerbName);

    // A scripted result covers one call only. The first DoVerb gives the fault, the second
    // S_FALSE, and the third, with nothing scripted, succeeds and opens the editor.
    ot::FailNextDoVerb(u"pdf", RPC_E_SERVERFAULT);
    EXPECT_EQ(object->DoVerb(OLEIVERB_OPEN, nullptr, nullptr, 0, nullptr, nullptr), RPC_E_SERVERFAULT);
    ot::FailNextDoVerb(u"pdf", S_FALSE);
    EXPECT_EQ(object->DoVerb(OLEIVERB_OPEN, nullptr, nullptr, 0, nullptr, nullptr), S_FALSE);
    EXPECT_EQ(object->DoVerb(OLEIVERB_OPEN, nullptr, nullptr, 0, nullptr, nullptr), S_OK);
    std::shared_ptr<ot::Editor> editor = ot::WaitForEditor(1000);
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->Running());
    // Closing from the container's side must end the running editor too, here without a site to
    // save through.
    EXPECT_EQ(object->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_FALSE(editor->Running());
}

}  // namespace
