// The interface and class of the test in-process server (platform_com_testserver).
#pragma once

#include "platform/com_base.h"
#include "platform/com_bstr.h"

struct ITestWidget : IUnknown {
    STDMETHOD(Add)(LONG a, LONG b, LONG* sum) PURE;
    STDMETHOD(Describe)(BSTR* text) PURE;

protected:
    // Protected, so an object cannot be deleted through the interface; its lifetime ends through
    // Release.
    ~ITestWidget() = default;
};
PLATFORM_DEFINE_IID(ITestWidget, IUnknown, "{6A0C3E51-2F7B-4C1D-9E0A-5B8F1D2C3A40}");

// Differs from the interface's id in one digit of the first group: 3E52 here, 3E51 there.
inline constexpr CLSID CLSID_TestWidget = platform::MakeGuid("{6A0C3E52-2F7B-4C1D-9E0A-5B8F1D2C3A40}");
inline constexpr const char16_t* kTestWidgetProgId = u"PlatformTest.Widget.1";
inline constexpr const char16_t* kTestWidgetVersionIndependentProgId = u"PlatformTest.Widget";
