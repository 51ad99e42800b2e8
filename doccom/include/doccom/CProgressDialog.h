// The modal "Please Wait" dialog (dialog resource 148) behind which every long operation of the
// document server runs. It starts its worker when it opens, looks at it every 120 ms, and ends
// itself when the worker has finished: IDOK when it finished normally, IDCANCEL when it finished
// after a cancel request. Cancel (the button, the close box, Escape) and the close-dialogs message
// only ask the worker to stop and say so ("Cancelling..."); an IDOK command, which none of its
// controls sends, ends the dialog at once.
//
// The dialog uses the worker but does not own it. Destroying the dialog cancels and joins the
// worker, so it never leaves a running worker behind.
#pragma once

#include <string>

#include "doccom/KrAnimatedPicture.h"
#include "doccom/KrWorker.h"
#include "platform/ui.h"

class CProgressDialog {
public:
    static constexpr UINT_PTR kTimerId = 79;
    static constexpr UINT kTimerPeriodMs = 120;

    // An empty caption or message keeps the resource's text; the worker may be null.
    CProgressDialog(std::u16string caption, std::u16string message, KrWorkerBase* worker);
    ~CProgressDialog();
    CProgressDialog(const CProgressDialog&) = delete;
    CProgressDialog& operator=(const CProgressDialog&) = delete;

    // Runs the dialog modally from template 148 of the server's resource instance, owned by
    // `parent`. The end code: IDOK, IDCANCEL, or what the dialog box call answered when the dialog
    // could not be made (-1) or its run was ended from outside (0).
    INT_PTR DoModal(HWND parent);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnTimer();
    void OnCancel();

    std::u16string caption_;
    std::u16string message_;
    KrWorkerBase* worker_;
    HWND window_ = nullptr;
    HICON smallIcon_ = nullptr;
    HICON bigIcon_ = nullptr;
    KrAnimatedPicture picture_;
};
