/*
 * Answers manager commands with results chosen by the test and keeps a record of them. The command
 * methods hand their name, window, path and flag to Record, which writes a line to the calls file,
 * adds the call to the list, runs the waiting dialog if asked, and then picks the answer.
 * OpenLeafvane takes the same path but replaces that answer with its own. Calls and answers are
 * globals shared by all manager instances in the process, so a test sets the answers before
 * running a command and reads the calls afterwards.
 */
#include "recording_manager.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "baselib/KrBase.h"
#include "platform/ui.h"
#include "platform/ui_dialogs.h"

namespace filertest {

namespace {

// Guards the four variables below. It is not recursive, so no function here may call another that
// locks it while holding it.
std::mutex g_mutex;
std::vector<ManagerCall> g_calls;
HRESULT g_openResult = S_OK;
HRESULT g_commandResult = S_OK;
std::map<std::u16string, HRESULT> g_pathResults;

void WriteLine(const std::string& line)
{
    // The file is opened for appending and closed again for each line, so another process polling
    // it sees the line at once.
    if (const char* file = std::getenv("KRFILER2_TEST_CALLS")) std::ofstream(file, std::ios::app) << line << "\n";
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        WriteLine("dialog");
        return TRUE;
    }
    // Registered window messages start at 0xC000. Testing the range first keeps ordinary messages,
    // WM_NULL with its value 0 included, from ever matching.
    if (message >= 0xC000 && message == KrBase::GetCloseDialogsMessage()) {
        WriteLine("closed by the close-dialogs message");
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    // The Cancel button ends the dialog too, but writes nothing, so the file tells the two endings
    // apart.
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

void RunDialog(LONGLONG parent)
{
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.caption = u"Waiting";
    t.cx = 100;
    t.cy = 40;
    t.items.push_back(
        platform::DialogItem{u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 20, 10, 50, 14});
    // Blocks in a modal message loop until DialogProc calls EndDialog, which keeps the command
    // that called it waiting.
    DialogBoxIndirectParamW(nullptr, &t, reinterpret_cast<HWND>(static_cast<std::uintptr_t>(parent)), &DialogProc, 0);
}

}  // namespace

std::vector<ManagerCall> RecordedCalls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void Reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_openResult = S_OK;
    g_commandResult = S_OK;
    g_pathResults.clear();
}

void SetCommandResult(HRESULT result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_commandResult = result;
}

void SetCommandResultFor(const std::u16string& path, HRESULT result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pathResults[path] = result;
}

void SetOpenLeafvaneResult(HRESULT result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_openResult = result;
}

HRESULT RecordingManager::Record(const char16_t* method, LONGLONG parent, BSTR path, int flag)
{
    ManagerCall call{method, parent, KrBase::WStringFromBSTR(path), flag};
    WriteLine(KrBase::UTF8StringFromW(call.method) + "|" + std::to_string(parent) + "|" +
              KrBase::UTF8StringFromW(call.path) + "|" + std::to_string(flag));
    {
        // The lock is held for the append only. Keeping it during the dialog would block
        // RecordedCalls and any other command for as long as the dialog is open.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.push_back(std::move(call));
    }
    if (std::getenv("KRFILER2_TEST_DIALOG")) RunDialog(parent);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The path is converted again because the recorded call was moved into the list. A result set
    // for this exact path wins over the general one.
    const auto answer = g_pathResults.find(KrBase::WStringFromBSTR(path));
    return answer != g_pathResults.end() ? answer->second : g_commandResult;
}

STDMETHODIMP RecordingManager::SetLogger(IUnknown* logger)
{
    // Not recorded, so setting a logger does not show among the commands a test expects.
    return logger ? S_OK : E_INVALIDARG;
}
STDMETHODIMP RecordingManager::ShowHelp(LONGLONG parent, BSTR path)
{
    return Record(u"ShowHelp", parent, path);
}
STDMETHODIMP RecordingManager::CreateLeafvane(LONGLONG parent, BSTR path)
{
    return Record(u"CreateLeafvane", parent, path);
}
STDMETHODIMP RecordingManager::CreateLeafvaneAndShare(LONGLONG parent, BSTR path, VARIANT_BOOL email)
{
    // The comparison turns the flag into 1 or 0. VARIANT_TRUE is -1 as a number, which passed on
    // directly would read as "no flag".
    return Record(u"CreateLeafvaneAndShare", parent, path, email == VARIANT_TRUE);
}
STDMETHODIMP RecordingManager::ExtractLeafvane(LONGLONG parent, BSTR path, VARIANT_BOOL copy)
{
    return Record(u"ExtractLeafvane", parent, path, copy == VARIANT_TRUE);
}
STDMETHODIMP RecordingManager::ModifyLeafvane(LONGLONG parent, BSTR path)
{
    return Record(u"ModifyLeafvane", parent, path);
}
STDMETHODIMP RecordingManager::EncryptOfficeDocument(LONGLONG parent, BSTR path)
{
    return Record(u"EncryptOfficeDocument", parent, path);
}
STDMETHODIMP RecordingManager::EncryptOfficeDocumentAndShare(LONGLONG parent, BSTR path)
{
    return Record(u"EncryptOfficeDocumentAndShare", parent, path);
}
STDMETHODIMP RecordingManager::RemoveOfficeDocumentEncryption(LONGLONG parent, BSTR path)
{
    return Record(u"RemoveOfficeDocumentEncryption", parent, path);
}
STDMETHODIMP RecordingManager::ModifyOfficeDocumentEncryption(LONGLONG parent, BSTR path)
{
    return Record(u"ModifyOfficeDocumentEncryption", parent, path);
}
STDMETHODIMP RecordingManager::OpenLeafvane(LONGLONG parent, BSTR path)
{
    // The result is dropped, so neither the general nor a per-path answer applies to this method.
    // Record has released the mutex by the time it is taken below.
    Record(u"OpenLeafvane", parent, path);
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_openResult;
}
STDMETHODIMP RecordingManager::ViewAccessList(LONGLONG parent, BSTR path)
{
    return Record(u"ViewAccessList", parent, path);
}

}  // namespace filertest
