// OLE embedding, the subset a container uses to edit a document in its own application:
// OleCreateFromFile makes an embedded object from a file in a storage the container gives,
// OleLoad makes one from a storage that holds an object, OleSave writes an object into a storage,
// and IOleObject / IPersistStorage drive the object (verbs, host names, advises, closing, saving).
//
// The applications behind the objects are played by one scripted server: an extension is
// editable when the platform root's registry names it (platform::ole::testing::RegisterServer),
// and DoVerb starts an editor for the object on a thread of its own, which a test drives through
// platform::ole::testing (change the document, save, close). The editor's calls into the
// container (IOleClientSite::SaveObject, IAdviseSink::OnSave and OnClose) run on the container's
// thread the next time it looks at its messages, inside modal loops too, as calls from another
// apartment do.
#pragma once

#include <atomic>
#include <string>

#include "platform/com_persist.h"
#include "platform/ole.h"

struct HWND__;
using HWND = HWND__*;
struct MSG;
struct RECT;
// Only passed through: no stand-in makes or reads them.
struct IMoniker;
struct IOleContainer;
struct FORMATETC;
struct STGMEDIUM;

#define OLERENDER_NONE 0
#define OLERENDER_DRAW 1

#define OLEIVERB_PRIMARY 0
#define OLEIVERB_SHOW (-1)
#define OLEIVERB_OPEN (-2)
#define OLEIVERB_HIDE (-3)

#define OLECLOSE_SAVEIFDIRTY 0
#define OLECLOSE_NOSAVE 1
#define OLECLOSE_PROMPTSAVE 2

#define USERCLASSTYPE_FULL 1
#define USERCLASSTYPE_SHORT 2
#define USERCLASSTYPE_APPNAME 3

struct OLEVERB {
    LONG lVerb;
    LPOLESTR lpszVerbName;  // task memory, freed by the caller
    DWORD fuFlags;
    DWORD grfAttribs;
};

struct IEnumOLEVERB : IUnknown {
    // S_FALSE when fewer than `count` verbs were left.
    STDMETHOD(Next)(ULONG count, OLEVERB* verbs, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumOLEVERB** clone) PURE;

protected:
    ~IEnumOLEVERB() = default;
};
PLATFORM_DEFINE_IID(IEnumOLEVERB, IUnknown, "{00000104-0000-0000-C000-000000000046}");

struct IOleClientSite : IUnknown {
    // The object asks its container to save it (the container calls OleSave).
    STDMETHOD(SaveObject)() PURE;
    STDMETHOD(GetMoniker)(DWORD assign, DWORD which, IMoniker** moniker) PURE;
    STDMETHOD(GetContainer)(IOleContainer** container) PURE;
    STDMETHOD(ShowObject)() PURE;
    STDMETHOD(OnShowWindow)(BOOL show) PURE;
    STDMETHOD(RequestNewObjectLayout)() PURE;

protected:
    ~IOleClientSite() = default;
};
PLATFORM_DEFINE_IID(IOleClientSite, IUnknown, "{00000118-0000-0000-C000-000000000046}");

struct IAdviseSink : IUnknown {
    STDMETHOD_(void, OnDataChange)(FORMATETC* format, STGMEDIUM* medium) PURE;
    STDMETHOD_(void, OnViewChange)(DWORD aspect, LONG index) PURE;
    STDMETHOD_(void, OnRename)(IMoniker* moniker) PURE;
    STDMETHOD_(void, OnSave)() PURE;
    STDMETHOD_(void, OnClose)() PURE;

protected:
    ~IAdviseSink() = default;
};
PLATFORM_DEFINE_IID(IAdviseSink, IUnknown, "{0000010F-0000-0000-C000-000000000046}");

struct IOleObject : IUnknown {
    STDMETHOD(SetClientSite)(IOleClientSite* site) PURE;
    STDMETHOD(GetClientSite)(IOleClientSite** site) PURE;
    // Names the container and the document in the editor's title.
    STDMETHOD(SetHostNames)(LPCOLESTR containerApp, LPCOLESTR containerObject) PURE;
    // Ends the editor (saving first with OLECLOSE_SAVEIFDIRTY) and tells the advise sinks.
    STDMETHOD(Close)(DWORD saveOption) PURE;
    // OLEIVERB_OPEN and OLEIVERB_PRIMARY start the editor; what the scripted server was told to
    // answer otherwise (RPC_E_SERVERFAULT, S_FALSE...).
    STDMETHOD(DoVerb)(LONG verb, MSG* msg, IOleClientSite* site, LONG index, HWND parent, const RECT* rect) PURE;
    STDMETHOD(EnumVerbs)(IEnumOLEVERB** verbs) PURE;
    // The user type in task memory.
    STDMETHOD(GetUserType)(DWORD form, LPOLESTR* userType) PURE;
    STDMETHOD(Advise)(IAdviseSink* sink, DWORD* connection) PURE;
    STDMETHOD(Unadvise)(DWORD connection) PURE;

protected:
    ~IOleObject() = default;
};
PLATFORM_DEFINE_IID(IOleObject, IUnknown, "{00000112-0000-0000-C000-000000000046}");

struct IPersistStorage : IPersist {
    // S_OK when the document changed since it was last saved, else S_FALSE.
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(InitNew)(IStorage* storage) PURE;
    STDMETHOD(Load)(IStorage* storage) PURE;
    // Writes the object into `storage` (its own when `sameAsLoad`).
    STDMETHOD(Save)(IStorage* storage, BOOL sameAsLoad) PURE;
    STDMETHOD(SaveCompleted)(IStorage* storage) PURE;
    STDMETHOD(HandsOffStorage)() PURE;

protected:
    ~IPersistStorage() = default;
};
PLATFORM_DEFINE_IID(IPersistStorage, IPersist, "{0000010A-0000-0000-C000-000000000046}");

// `clsid` must be CLSID_NULL (the server is found from the file's extension), `render`
// OLERENDER_NONE and `format` null. The file's document goes into `storage`: its bytes into the
// server's content stream, or, for a server without one, the file's compound-file tree.
// REGDB_E_CLASSNOTREG when no server edits the extension; STG_E_FILENOTFOUND for a missing file.
HRESULT OleCreateFromFile(REFCLSID clsid, LPCOLESTR file, REFIID iid, DWORD render, void* format, IOleClientSite* site,
                          IStorage* storage, void** object);
// The object held in `storage`, found from the storage's class. REGDB_E_CLASSNOTREG for a class
// no server has.
HRESULT OleLoad(IStorage* storage, REFIID iid, IOleClientSite* site, void** object);
// Writes the object's class and document into `storage` (IPersistStorage::Save).
HRESULT OleSave(IPersistStorage* object, IStorage* storage, BOOL sameAsLoad);

namespace platform::ole::testing {

// Makes the extension (lower case, without the dot) editable: objects made from such files
// answer `userType`, keep their document in the stream `contentStream` (empty: the whole
// compound-file tree) and carry `clsid`. DoVerb opens the editor's top-level window of class
// `windowClass` (titled "<app> - <object>" by SetHostNames); a "/" in it names a child class
// below the window before, the innermost child showing the object's name. The windows belong to
// the thread that called DoVerb and go with the object.
void RegisterServer(const std::u16string& extension, const CLSID& clsid, const std::u16string& userType,
                    const std::u16string& contentStream, const std::u16string& windowClass);
// What the next DoVerb of objects of that extension answers instead of starting the editor.
void FailNextDoVerb(const std::u16string& extension, HRESULT result);

// An editor started by DoVerb. Every call waits for the container to have served what it asks.
class Editor {
public:
    virtual ~Editor() = default;
    virtual std::u16string Extension() const = 0;
    // The document as the editor holds it: the content stream's bytes, or the whole tree as a
    // compound file.
    virtual std::string Document() const = 0;
    virtual void SetDocument(const std::string& bytes) = 0;
    // The title the container gave (SetHostNames): "<app> - <object>".
    virtual std::u16string Title() const = 0;
    // The user saves: the container's SaveObject runs, then the advise sinks' OnSave.
    virtual HRESULT Save() = 0;
    // The user closes the editor: the advise sinks' OnClose runs.
    virtual void Close() = 0;
    virtual bool Running() const = 0;
};
// Waits (at most `milliseconds`) for the next editor DoVerb starts and hands it over; null when
// none started in time.
std::shared_ptr<Editor> WaitForEditor(DWORD milliseconds);
// The same, and null as well once `ended` reads true and one more look finds no editor: `ended`
// tells that what would have started one has returned, so none comes any more.
std::shared_ptr<Editor> WaitForEditor(DWORD milliseconds, const std::atomic<bool>& ended);

}  // namespace platform::ole::testing
