// The one way the document server runs a long operation while the user waits: the task runs on a
// KrWorker while the caller's thread stays in the modal "Please Wait" dialog (CProgressDialog),
// then the task's value is returned, or what it threw is thrown, on the caller's thread.
//
// Execute does not return before the worker thread has ended. Besides the task's declared
// exceptions (carried as KrWorker carries them) it throws its own:
//   UserException        the user cancelled (the dialog ended with Cancel, or the worker ended
//                        cancelled); raised only after the task has returned;
//   UnexpectedException  the dialog could not open (the worker never started), or it ended in a
//                        state that leaves no outcome.
// Each instance has its own three classes; they carry no text.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "baselib/KrLogging.h"
#include "doccom/CProgressDialog.h"
#include "doccom/KrWorker.h"
#include "platform/ui.h"

template <class Result, class E1, class E2 = KrWorkerNullClass2, class E3 = KrWorkerNullClass3,
          class E4 = KrWorkerNullClass4, class E5 = KrWorkerNullClass5, class E6 = KrWorkerNullClass6,
          class E7 = KrWorkerNullClass7, class E8 = KrWorkerNullClass8, class E9 = KrWorkerNullClass9,
          class E10 = KrWorkerNullClass10>
class KrWorkerController {
public:
    using Worker = KrWorker<Result, E1, E2, E3, E4, E5, E6, E7, E8, E9, E10>;
    using Task = typename Worker::Task;

    class AnyException : public std::exception {};
    class UserException : public AnyException {};
    class UnexpectedException : public AnyException {};

    // Callers load caption and message from the string table (the caption is always "Please
    // wait"); empty texts keep the dialog resource's own.
    KrWorkerController(HWND parent, std::u16string caption, std::u16string message, Task task)
        : parent_(parent), caption_(std::move(caption)), message_(std::move(message)), task_(std::move(task))
    {
    }

    // Runs the task once behind the dialog owned by the parent window; each call uses a new worker
    // on a new thread.
    Result Execute()
    {
        KrScopeLogger trace("KrCOM3", "KrCOM3.KrWorkerController.Execute");
        Worker worker(task_);
        {
            CProgressDialog dialog(caption_, message_, &worker);
            INT_PTR code = dialog.DoModal(parent_);
            if (code == IDCANCEL) throw UserException();
            if (code != IDOK) throw UnexpectedException();
            // Leaving the scope destroys the dialog, which cancels and joins the worker: from here
            // on the worker thread has ended.
        }
        if (!worker.IsFinished()) throw UnexpectedException();
        if (worker.WasCancelled()) throw UserException();
        if (!worker.HasOutcome()) throw UnexpectedException();
        return worker.GetResult();
    }

private:
    HWND parent_;
    std::u16string caption_;
    std::u16string message_;
    Task task_;
};
