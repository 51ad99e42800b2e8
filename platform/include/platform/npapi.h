// The browser plug-in interface: the types, the two function tables and the error codes that a
// plug-in library and its browser exchange. A plug-in exports NP_GetEntryPoints, NP_Initialize
// and NP_Shutdown; the browser calls the instance functions of the plug-in's table, and the
// plug-in calls the browser through the browser's table (scripting objects among them).
#pragma once

#include <cstdint>

using NPError = std::int16_t;
using NPReason = std::int16_t;
using NPBool = unsigned char;
using NPMIMEType = char*;

// Zero is the success value, so a result is tested against NPERR_NO_ERROR and not as a truth
// value: a nonzero NPError is a failure. The codes fit the 16 bits of NPError.
#define NPERR_NO_ERROR 0
#define NPERR_GENERIC_ERROR 1
#define NPERR_INVALID_INSTANCE_ERROR 2
#define NPERR_INVALID_FUNCTABLE_ERROR 3
#define NPERR_MODULE_LOAD_FAILED_ERROR 4
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INVALID_PLUGIN_ERROR 6
#define NPERR_INVALID_PLUGIN_DIR_ERROR 7
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8
#define NPERR_INVALID_PARAM 9
#define NPERR_INVALID_URL 10
#define NPERR_FILE_NOT_FOUND 11
#define NPERR_NO_DATA 12
#define NPERR_STREAM_NOT_SEEKABLE 13

// Why a stream ended.
#define NPRES_DONE 0
#define NPRES_NETWORK_ERR 1
#define NPRES_USER_BREAK 2

// Stream types a plug-in may ask for in NPP_NewStream.
#define NP_NORMAL 1
// The chosen type goes back through the `stype` pointer of NPP_NewStream; the return value there
// is an NPError and cannot carry it.
#define NP_SEEK 2
#define NP_ASFILE 3
#define NP_ASFILEONLY 4

// Instance modes of NPP_New.
#define NP_EMBED 1
#define NP_FULL 2

// Packed in the layout of the tables' version field, major in the high byte and minor in the low
// one, 0 and 14 give (0 << 8) | 14 = 0x000E.
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 14

// One plug-in instance: pdata is the plug-in's, ndata the browser's.
struct _NPP {
    void* pdata;
    void* ndata;
};
using NPP = _NPP*;

// Passed by pointer to the stream functions of the plug-in's table. pdata and ndata divide
// ownership as in _NPP, but for one stream, so per-stream state does not have to share the
// instance's pdata.
struct NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    std::uint32_t end;
    std::uint32_t lastmodified;
    void* notifyData;
    const char* headers;
};

// State carried from one instance to a later one: NPP_Destroy hands it out through `save`, and
// NPP_New receives it as `saved`. `len` is the byte count of `buf`.
struct NPSavedData {
    std::int32_t len;
    void* buf;
};

// The order is top, left, bottom, right in unsigned 16-bit fields. A Win32 RECT starts with left
// and has 32-bit signed fields, so the two must be converted field by field, not cast. Negative
// coordinates cannot be held here.
struct NPRect {
    std::uint16_t top;
    std::uint16_t left;
    std::uint16_t bottom;
    std::uint16_t right;
};

enum NPWindowType { NPWindowTypeWindow = 1, NPWindowTypeDrawable };

// The plug-in's area: `window` is the platform window handle (HWND) for a windowed plug-in.
struct NPWindow {
    void* window;
    std::int32_t x;
    std::int32_t y;
    std::uint32_t width;
    std::uint32_t height;
    NPRect clipRect;
    NPWindowType type;
};

// An incomplete type: NPP_PrintProcPtr can pass a pointer to it, but its members cannot be reached
// through this declaration.
struct NPPrint;

// Selects what `value` points to in the browser's getvalue and the plug-in's setvalue. Since that
// parameter is a void*, the compiler cannot check that the pointed-to type suits the variable. For
// the two NPObject variables the browser returns a retained object, which the caller must release.
enum NPNVariable {
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
};

// The selectors of the plug-in's getvalue. The numbers overlap with NPNVariable (15 occurs in both
// with different meanings), so the two enums must not be interchanged.
enum NPPVariable {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginScriptableNPObject = 15,
};

// ---------------------------------------------------------------------------------------------
// Scripting
// ---------------------------------------------------------------------------------------------
using NPIdentifier = void*;

// The length is explicit and counts bytes, not characters: "é" has length 2. Readers must use it
// and not look for a terminating zero.
struct NPString {
    const char* UTF8Characters;
    std::uint32_t UTF8Length;
};

struct NPObject;

// Void is 0, so a zero-initialised NPVariant is a valid void value; the numbering then runs up to
// Object = 6.
enum class NPVariantType : std::int32_t { Void, Null, Bool, Int32, Double, String, Object };

// `type` tells which union member is valid. Set both together and check `type` before reading,
// since the members share storage.
struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        std::int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

struct NPClass;

// A scripting object of the browser (the window, the document, an element); counted by the
// browser's retain and release functions.
struct NPObject {
    // Leads to the function table that serves this object, so objects of one class can share a
    // table.
    NPClass* _class;
    std::uint32_t referenceCount;
};

// The operations of a scripting object's class, as the browser calls them.
struct NPClass {
    std::uint32_t structVersion;
    NPObject* (*allocate)(NPP npp, NPClass* aClass);
    void (*deallocate)(NPObject* npobj);
    void (*invalidate)(NPObject* npobj);
    bool (*hasMethod)(NPObject* npobj, NPIdentifier name);
    bool (*invoke)(NPObject* npobj, NPIdentifier name, const NPVariant* args, std::uint32_t argCount,
                   NPVariant* result);
    bool (*invokeDefault)(NPObject* npobj, const NPVariant* args, std::uint32_t argCount, NPVariant* result);
    bool (*hasProperty)(NPObject* npobj, NPIdentifier name);
    bool (*getProperty)(NPObject* npobj, NPIdentifier name, NPVariant* result);
    bool (*setProperty)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
    bool (*removeProperty)(NPObject* npobj, NPIdentifier name);
};

// Overwrites without releasing what the variant held. A variant that owns a string or object must
// go through releasevariantvalue first, or that value leaks.
inline void VOID_TO_NPVARIANT(NPVariant& v)
{
    v.type = NPVariantType::Void;
    v.value.objectValue = nullptr;
}
// Stores the pointer without copying the text, which must therefore outlive the variant. Such a
// variant suits arguments; if the text is not browser-allocated memory, it must not be given to
// releasevariantvalue, which would free it.
inline void STRINGN_TO_NPVARIANT(const char* text, std::uint32_t length, NPVariant& v)
{
    v.type = NPVariantType::String;
    v.value.stringValue = NPString{text, length};
}
// Takes no reference: the caller must keep the object alive while the variant is in use.
inline void OBJECT_TO_NPVARIANT(NPObject* object, NPVariant& v)
{
    v.type = NPVariantType::Object;
    v.value.objectValue = object;
}
// A null object counts as no object even when the tag is Object, so a true result means the
// pointer can be used without another null test.
inline bool NPVARIANT_IS_OBJECT(const NPVariant& v)
{
    return v.type == NPVariantType::Object && v.value.objectValue;
}
// Does not check the tag; call NPVARIANT_IS_OBJECT first, or the bytes of another member may be
// read as a pointer. The result is borrowed: retain it if it must outlive the variant.
inline NPObject* NPVARIANT_TO_OBJECT(const NPVariant& v)
{
    return v.value.objectValue;
}

// ---------------------------------------------------------------------------------------------
// The plug-in's table (filled by NP_GetEntryPoints)
// ---------------------------------------------------------------------------------------------
using NPP_NewProcPtr = NPError (*)(NPMIMEType type, NPP instance, std::uint16_t mode, std::int16_t argc, char* argn[],
                                   char* argv[], NPSavedData* saved);
using NPP_DestroyProcPtr = NPError (*)(NPP instance, NPSavedData** save);
using NPP_SetWindowProcPtr = NPError (*)(NPP instance, NPWindow* window);
using NPP_NewStreamProcPtr = NPError (*)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                         std::uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPP_StreamAsFileProcPtr = void (*)(NPP instance, NPStream* stream, const char* fname);
using NPP_WriteReadyProcPtr = std::int32_t (*)(NPP instance, NPStream* stream);
using NPP_WriteProcPtr = std::int32_t (*)(NPP instance, NPStream* stream, std::int32_t offset, std::int32_t len,
                                          void* buffer);
using NPP_PrintProcPtr = void (*)(NPP instance, NPPrint* platformPrint);
using NPP_HandleEventProcPtr = std::int16_t (*)(NPP instance, void* event);
using NPP_URLNotifyProcPtr = void (*)(NPP instance, const char* url, NPReason reason, void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* value);
using NPP_SetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);

// A binary layout shared with the browser, so members must keep their order and width. With 8-byte
// pointers, newp is at offset 8 and javaClass at 96; dropping the latter would move getvalue from
// 104 to 96.
struct NPPluginFuncs {
    std::uint16_t size;
    std::uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
};

// ---------------------------------------------------------------------------------------------
// The browser's table (handed to NP_Initialize); `size` is what the browser filled in
// ---------------------------------------------------------------------------------------------
using NPN_Unused = void (*)();

// The NPN_Unused members hold their places so that the typed ones keep their offsets. They must
// get their real signature before being called. `size` shows how far the table reaches: with
// 8-byte pointers getvalue starts at 136, so it is present from a size of 144.
struct NPNetscapeFuncs {
    std::uint16_t size;
    std::uint16_t version;  // major in the high byte, minor in the low byte
    NPN_Unused geturl;
    NPN_Unused posturl;
    NPN_Unused requestread;
    NPN_Unused newstream;
    NPN_Unused write;
    NPN_Unused destroystream;
    NPN_Unused status;
    NPN_Unused uagent;
    NPN_Unused memalloc;
    NPN_Unused memfree;
    NPN_Unused memflush;
    NPN_Unused reloadplugins;
    NPN_Unused getJavaEnv;
    NPN_Unused getJavaPeer;
    NPN_Unused geturlnotify;
    NPN_Unused posturlnotify;
    NPError (*getvalue)(NPP instance, NPNVariable variable, void* value);
    NPN_Unused setvalue;
    NPN_Unused invalidaterect;
    NPN_Unused invalidateregion;
    NPN_Unused forceredraw;
    // Identifiers are opaque and the same name gives the same one, so they can be cached and
    // compared by value. They need no release.
    NPIdentifier (*getstringidentifier)(const char* name);
    NPN_Unused getstringidentifiers;
    NPN_Unused getintidentifier;
    NPN_Unused identifierisstring;
    NPN_Unused utf8fromidentifier;
    NPN_Unused intfromidentifier;
    NPN_Unused createobject;
    // Every retain needs a matching releaseobject. Use this pair and leave referenceCount alone,
    // since the browser frees the object when the count reaches zero.
    NPObject* (*retainobject)(NPObject* object);
    void (*releaseobject)(NPObject* object);
    // After a true return the caller owns `result` and must pass it to releasevariantvalue. The
    // arguments remain the caller's. getproperty treats its result in the same way.
    bool (*invoke)(NPP instance, NPObject* object, NPIdentifier method, const NPVariant* args, std::uint32_t count,
                   NPVariant* result);
    NPN_Unused invokeDefault;
    NPN_Unused evaluate;
    bool (*getproperty)(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result);
    bool (*setproperty)(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* value);
    NPN_Unused removeproperty;
    NPN_Unused hasproperty;
    NPN_Unused hasmethod;
    // Frees a string or drops an object reference according to the tag. To keep an object taken
    // from the variant, retain it before this call.
    void (*releasevariantvalue)(NPVariant* variant);
    NPN_Unused setexception;
};
