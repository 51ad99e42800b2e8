// The add-in's resources: the ribbon XML, the button images and the texts.
#include "addin/AddinResources.h"

#include <string_view>

#include "addin/ButtonImages.h"
#include "officeplugin/Connect.h"
#include "platform/core_library.h"

namespace deskvane {

namespace {

// Supplies the add-in's ribbon XML, button images and texts as one resource table, and tells
// callers which module to load them from. ResourceModule returns the module set through
// SetResourceModule, or the one containing this code when none is set. The host looks up the
// callback names in the XML on the add-in object, so they must match the names it exposes.
constexpr std::string_view kRibbon =
    "<customUI xmlns=\"http://schemas.microsoft.com/office/2006/01/customui\" onLoad=\"CustomUI_Loaded\">\r\n"
    "  <ribbon>\r\n"
    "    <tabs>\r\n"
    "      <tab idMso=\"TabHome\">\r\n"
    "        <group id=\"KrGroupOrvanta\" insertBeforeMso=\"GroupClipboard\" label=\"Orvanta\">\r\n"
    "          <button id=\"KrButtonDeskvaneProtect\" label=\"Orvanta Encryption\" imageMso=\"FileDocumentEncrypt\"\r\n"
    "                  size=\"large\" onAction=\"Protect_Click\" getEnabled=\"Protect_GetEnabled\"\r\n"
    "                  screentip=\"Encrypt Document\" supertip=\"Restrict access to the document.\" />\r\n"
    "        </group>\r\n"
    "      </tab>\r\n"
    "    </tabs>\r\n"
    "  </ribbon>\r\n"
    "</customUI>\r\n";

}  // namespace

void FillAddinResources(platform::ResourceTable& t)
{
    // The view ends before the literal's terminating zero, so the resource holds the XML text
    // alone.
    std::vector<BYTE> xml(kRibbon.begin(), kRibbon.end());
#ifdef DESKVANE_RESOURCE_LIBRARY
    // The resource library keeps the XML as editors save it, behind a UTF-8 byte-order mark.
    xml.insert(xml.begin(), {0xEF, 0xBB, 0xBF});
#endif
    t.Data(u"XML", kRibbonXml, std::move(xml));
    t.Data(u"IMAGE", kProtectImage, ProtectButtonPng());
    t.Data(u"IMAGE", kUnprotectImage, UnprotectButtonPng());
    t.String(kCaptionString, u"Orvanta Deskvane");
    t.String(kDocumentInString, u"Document in ");
    t.String(kWorksheetInString, u"Worksheet in ");
    t.String(kPresentationInString, u"Presentation in ");
    t.String(kExcelReaderString,
             u"This spreadsheet is encrypted using Orvanta Leafvane. You can safely edit and save this spreadsheet.");
}

namespace {
HMODULE g_resourceModule = nullptr;
}

HMODULE OwnModule()
{
    // The address of a function compiled into this module identifies it, whichever program has
    // loaded it.
    return platform::ModuleOfAddress(reinterpret_cast<const void*>(&FillAddinResources));
}

HMODULE ResourceModule()
{
    return g_resourceModule ? g_resourceModule : OwnModule();
}

void SetResourceModule(HMODULE module)
{
    // Passing null returns to the add-in's own module.
    g_resourceModule = module;
}

}  // namespace deskvane

using deskvane::FillAddinResources;
PLATFORM_RESOURCES(FillAddinResources)
