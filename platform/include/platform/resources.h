// Resources: string tables, dialog templates (with their initialisation data), icons and
// resources of custom types, found by module.
//
// A module (the program, a shared library, a resource-only library loaded by name) declares its
// resources in source with PLATFORM_RESOURCES: a function that fills a ResourceTable, run when
// the module is loaded. FindResource / LoadString / the dialog functions then find them through
// the module's handle (what LoadLibrary or GetModuleHandle returned). A resource library is an
// ordinary shared library that holds nothing but such a table.
//
// Modules that take their texts and dialogs from a replaceable library keep a list of resource
// instances (platform::ModuleResources): the library, when loaded, stands in front of the
// module's own resources, and lookups fall back to the module itself.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_DLGINIT MAKEINTRESOURCEW(240)
#define MAKEINTRESOURCE MAKEINTRESOURCEW

namespace platform {

// A resource name or type: a number (MAKEINTRESOURCE) or a text compared without regard to case
// ("#123" names the number 123, as the system reads it).
struct ResourceId {
    WORD number = 0;
    std::u16string name;  // empty for a number

    ResourceId() = default;
    ResourceId(int n) : number(static_cast<WORD>(n)) {}
    ResourceId(std::u16string_view text);
    ResourceId(const char16_t* text) : ResourceId(std::u16string_view(text)) {}
    static ResourceId From(LPCWSTR idOrName);  // MAKEINTRESOURCE value or text
    bool operator<(const ResourceId& other) const;
    bool operator==(const ResourceId& other) const { return !(*this < other) && !(other < *this); }
};

// One control of a dialog template, in template (creation and tab) order.
struct DialogItem {
    std::u16string className;  // "BUTTON", "EDIT", "STATIC", "LISTBOX", "COMBOBOX", "SysListView32", ...
    std::u16string text;       // window text; for an icon static, the icon's resource name ("#209")
    int id = -1;
    DWORD style = 0;  // WS_CHILD | WS_VISIBLE are added
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;  // dialog units
};

// Initialisation data of a template: strings added to list or combo boxes after the controls are
// made and before WM_INITDIALOG (message LB_ADDSTRING or CB_ADDSTRING).
struct DialogInitEntry {
    int controlId = 0;
    UINT message = 0;
    std::u16string text;
};

// One item of a menu template; an item with children opens a sub-menu.
struct MenuItemTemplate {
    std::u16string text;  // empty with MF_SEPARATOR
    UINT id = 0;
    UINT flags = 0;  // MF_GRAYED, MF_CHECKED, MF_SEPARATOR ...
    std::vector<MenuItemTemplate> children;
};
using MenuTemplate = std::vector<MenuItemTemplate>;

struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::u16string caption;
    std::u16string fontFace;
    WORD fontSize = 8;
    std::vector<DialogItem> items;
    std::vector<DialogInitEntry> init;
};

// One accelerator: FVIRTKEY, FSHIFT, FCONTROL, FALT flags, the key (a virtual key or a
// character) and the command it gives.
#define FVIRTKEY 0x01
#define FSHIFT 0x04
#define FCONTROL 0x08
#define FALT 0x10
struct Accelerator {
    BYTE flags = 0;
    WORD key = 0;
    WORD command = 0;
};

// What a module declares. Strings are kept by number; an empty string counts as absent, as in a
// string table.
struct ResourceTable {
    std::map<UINT, std::u16string> strings;
    std::map<ResourceId, DialogTemplate> dialogs;
    std::map<ResourceId, std::u16string> icons;  // an icon resource: its description
    std::map<ResourceId, MenuTemplate> menus;
    std::map<std::pair<ResourceId, ResourceId>, std::vector<BYTE>> data;  // (type, name) -> bytes
    std::map<ResourceId, std::vector<Accelerator>> accelerators;

    ResourceTable& String(UINT id, std::u16string text)
    {
        strings[id] = std::move(text);
        return *this;
    }
    ResourceTable& Dialog(ResourceId id, DialogTemplate dialog)
    {
        dialogs[std::move(id)] = std::move(dialog);
        return *this;
    }
    ResourceTable& Menu(ResourceId id, MenuTemplate menu)
    {
        menus[std::move(id)] = std::move(menu);
        return *this;
    }
    ResourceTable& Icon(ResourceId id, std::u16string description)
    {
        icons[std::move(id)] = std::move(description);
        return *this;
    }
    ResourceTable& Accelerators(ResourceId id, std::vector<Accelerator> table)
    {
        accelerators[std::move(id)] = std::move(table);
        return *this;
    }
    ResourceTable& Data(ResourceId type, ResourceId name, std::vector<BYTE> bytes)
    {
        data[{std::move(type), std::move(name)}] = std::move(bytes);
        return *this;
    }
    // A registration script: UTF-16 text of type "REGISTRY", as com::UpdateRegistryFromResource
    // runs it.
    ResourceTable& RegistryScript(UINT id, std::u16string_view script)
    {
        const auto* bytes = reinterpret_cast<const BYTE*>(script.data());
        return Data(u"REGISTRY", static_cast<int>(id),
                    std::vector<BYTE>(bytes, bytes + script.size() * sizeof(char16_t)));
    }
};

// Registers the table of the module that holds `anchor` (any address inside it); called by
// PLATFORM_RESOURCES. The registration ends with the returned object (the module's unload).
class ResourceRegistration {
public:
    ResourceRegistration(const void* anchor, void (*fill)(ResourceTable&));
    ~ResourceRegistration();
    ResourceRegistration(const ResourceRegistration&) = delete;
    ResourceRegistration& operator=(const ResourceRegistration&) = delete;

private:
    std::shared_ptr<ResourceTable> table_;
};

// Gives a system module (platform/core_library.h) a table, for the system's own texts that
// programs load from it by name. Returns true (for use in a static initialiser).
bool RegisterSystemResources(const char* module, void (*fill)(ResourceTable&));

// The table of a module handle (null: the running program), or null when it declares none.
std::shared_ptr<const ResourceTable> ResourcesOf(HMODULE module);

// A module's list of resource instances: lookups try each instance from the front and fall back
// to the module itself (the one given at construction). Thread-safe.
class ModuleResources {
public:
    explicit ModuleResources(HINSTANCE self = nullptr) : self_(self) {}

    HINSTANCE Self() const { return self_; }
    void SetSelf(HINSTANCE self) { self_ = self; }
    // The instance dialogs and strings come from first (the front of the list, else the module).
    HINSTANCE GetResourceInstance() const;
    // Swaps the front instance atomically and returns the previous one (null: the module itself).
    HINSTANCE SetResourceInstance(HINSTANCE instance);
    // Puts an instance at the front (a library that replaces the module's texts) / takes it out.
    void AddResourceInstance(HINSTANCE instance);
    bool RemoveResourceInstance(HINSTANCE instance);
    // The first instance that holds the string / dialog, else null.
    HINSTANCE FindStringInstance(UINT id) const;
    HINSTANCE FindDialogInstance(ResourceId id) const;
    // The string from the first instance that has it; empty when none has it.
    std::u16string LoadString(UINT id) const;

private:
    std::vector<HINSTANCE> Chain() const;

    mutable std::mutex mutex_;
    HINSTANCE self_;
    std::vector<HINSTANCE> instances_;
};

}  // namespace platform

// Declares the resources of the module this file is linked into:
//   static void FillResources(platform::ResourceTable& t) { t.String(100, u"Hello"); ... }
//   PLATFORM_RESOURCES(FillResources);
#define PLATFORM_RESOURCES(fill)                                                                  \
    namespace {                                                                                   \
    [[maybe_unused]] const platform::ResourceRegistration platform_resources_registration_##fill( \
        reinterpret_cast<const void*>(&fill), &fill);                                             \
    }

// ---------------------------------------------------------------------------------------------
// Resource functions
// ---------------------------------------------------------------------------------------------
// Null module: the running program. Null with ERROR_RESOURCE_TYPE_NOT_FOUND (the module declares
// nothing of that type), ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_INVALID_HANDLE (bad module).
// RT_STRING resources are blocks of 16 strings, as the system keeps them (block n holds the
// strings 16(n-1) to 16n-1); RT_DIALOG gives the DialogTemplate; RT_GROUP_ICON an icon.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
// The bytes of a data resource; for a dialog, a pointer to its platform::DialogTemplate; for a
// string block, the 16 strings as length-prefixed UTF-16 units (the system's layout).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL resource);

// With size 0, *buffer receives a read-only pointer to the string (not terminated) and the
// length is returned. Otherwise copies at most size-1 characters, terminates, and returns the
// count copied (0 for a missing string, with ERROR_RESOURCE_NAME_NOT_FOUND; ERROR_INVALID_PARAMETER
// for a null buffer). The A form converts to the ANSI code page and counts bytes; a size of 0 is
// refused there (0, ERROR_INVALID_PARAMETER), and a cut never splits a character.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);
