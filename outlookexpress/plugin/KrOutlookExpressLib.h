// The plug-in library's type library (KrOutlookExpressLib): its classes and their own interfaces,
// which are dual and carry no methods; the mail server reaches the objects through the mail
// interfaces they implement.
#pragma once

#include "platform/com.h"
#include "platform/com_dispatch.h"
#include "platform/core_guid.h"

struct IOEComposedMessage : IDispatch {
protected:
    ~IOEComposedMessage() = default;
};
PLATFORM_DEFINE_IID(IOEComposedMessage, IDispatch, "{78C1386E-BEFB-4D46-8690-068C077221A6}");

struct IOEPluginUser : IDispatch {
protected:
    ~IOEPluginUser() = default;
};
PLATFORM_DEFINE_IID(IOEPluginUser, IDispatch, "{D06E101D-D1A2-4F74-BD6F-BA2656C68DC3}");

struct IOEReceivedMessage : IDispatch {
protected:
    ~IOEReceivedMessage() = default;
};
PLATFORM_DEFINE_IID(IOEReceivedMessage, IDispatch, "{2DAFFC05-EF5D-42F6-91DD-49CF31CD73C6}");

inline constexpr GUID LIBID_KrOutlookExpressLib = platform::MakeGuid("{C7282BFD-A65E-4659-8FE6-7885D41BCBAD}");
inline constexpr CLSID CLSID_OEComposedMessage = platform::MakeGuid("{F829E3E7-D9CD-40B4-87A2-E3C218669369}");
inline constexpr CLSID CLSID_OEReceivedMessage = platform::MakeGuid("{1BBEE8AF-F411-4468-9566-1442E6B5E28D}");
inline constexpr CLSID CLSID_OEPluginUser = platform::MakeGuid("{73B951F8-B44A-40EC-A4A8-5B56AE2A9823}");
