// The mail client's application as the message layer asks it by name: an active inspector of an
// editor type, or none.
#pragma once

#include <optional>

#include "platform/com_dispatch.h"
#include "platform/com_object.h"

namespace outlook::testing {

// The mail client's application with an active inspector of an editor type, or none.
class FakeInspector : public platform::com::Object<FakeInspector, IDispatch> {
    PLATFORM_DISPATCH_FROM_TABLE(FakeInspector, Table())
public:
    explicit FakeInspector(LONG type) : type_(type) {}
    static const platform::com::DispatchTable<FakeInspector>& Table()
    {
        static const platform::com::DispatchTable<FakeInspector> table{
            {u"EditorType", 1, DISPATCH_PROPERTYGET, [](FakeInspector& self, WORD, DISPPARAMS*, VARIANT* result) {
                 result->vt = VT_I4;
                 result->lVal = self.type_;
                 return S_OK;
             }}};
        return table;
    }

private:
    LONG type_;
};

class FakeApplication : public platform::com::Object<FakeApplication, IDispatch> {
    PLATFORM_DISPATCH_FROM_TABLE(FakeApplication, Table())
public:
    explicit FakeApplication(std::optional<LONG> editor) : editor_(editor) {}
    static const platform::com::DispatchTable<FakeApplication>& Table()
    {
        static const platform::com::DispatchTable<FakeApplication> table{
            {u"ActiveInspector", 1, DISPATCH_PROPERTYGET,
             [](FakeApplication& self, WORD, DISPPARAMS*, VARIANT* result) {
                 result->vt = VT_DISPATCH;
                 result->pdispVal = nullptr;
                 if (!self.editor_) return S_OK;
                 return FakeInspector::CreateInstance(nullptr, IID_IDispatch,
                                                      reinterpret_cast<void**>(&result->pdispVal), *self.editor_);
             }}};
        return table;
    }

private:
    std::optional<LONG> editor_;
};

}  // namespace outlook::testing
