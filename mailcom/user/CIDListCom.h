// The COM face of the id-list store: each call converts its texts to the ANSI code page, runs one
// store operation and hands back the store's result code and output text. The object keeps
// nothing but its reference count.
#pragma once

#include "mailcom/KrCOM2Lib.h"

class CIDListCom final : public platform::com::Object<CIDListCom, IIDListCom> {
    PLATFORM_DISPATCH_FROM_TABLE(CIDListCom, Members())

public:
    CIDListCom();

    STDMETHODIMP CheckSafeList(BSTR listName, BSTR recipients, BSTR* ids, LONG* result) override;
    STDMETHODIMP GetList(BSTR listName, BSTR* list, LONG* result) override;
    STDMETHODIMP Add(BSTR listName, BSTR idList, BSTR* ids, LONG* result) override;
    STDMETHODIMP Remove(BSTR listName, BSTR idList, BSTR* ids, LONG* result) override;
    STDMETHODIMP Clear(BSTR listName, LONG* result) override;
    STDMETHODIMP GetMaxCount(BSTR listName, LONG* maxCount) override;
    STDMETHODIMP GetCount(BSTR listName, LONG* count) override;
    STDMETHODIMP Check(BSTR listName, BSTR* idList, LONG count, BSTR* ids, LONG* result) override;

private:
    static const platform::com::DispatchTable<CIDListCom>& Members();
};
