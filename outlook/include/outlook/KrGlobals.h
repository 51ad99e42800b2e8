// The add-in's one object of shared state, with its error file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "outlook/SignerInfo.h"
#include "platform/com_dispatch.h"
#include "platform/com_ptr.h"

class InspectorWrap;

// The per-user switches the add-in carries from start-up to clean-up (record order).
struct KrSettings {
    DWORD PRadio = 1;
    DWORD ReminderCheck = 0;
    DWORD ExistsAttachCheck = 0;
    DWORD SaveAttachCheck = 0;
    DWORD PaneAttach2000Check = 0;
    DWORD MixedCheck = 0;
    DWORD ReaderHTMLCheck = 0;
    DWORD OfflineReceiverCheck = 0;
    DWORD OfflineSenderCheck = 0;
    DWORD ConfirmRTFConversionCheck = 0;
    DWORD VCFCheck = 0;
    DWORD DistroCheck = 0;
    DWORD BCCSupportWarningCheck = 0;
    DWORD RulesEncryptNoShow = 0;
    DWORD ConversationEncryptNoShow = 0;
};

class KrGlobals {
public:
    using EntryId = std::vector<unsigned char>;

    KrGlobals() = default;
    virtual ~KrGlobals();
    KrGlobals(const KrGlobals&) = delete;
    KrGlobals& operator=(const KrGlobals&) = delete;

    // Appends an error record to the error file (nothing without one) and answers 0. The message
    // is `format` filled printf-style and cut at 1,023 bytes; callers hand outside text in as an
    // argument ("%s"), never as the format.
    virtual int PrintMessage(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The mail client's version level: 0 to 9, 9 until the start-up knows it.
    int m_versionLevel = 9;
    // The product, Windows and mail-client version lines of the error records.
    std::string m_productText;
    std::string m_windowsText;
    std::string m_builtForText;
    // The message-box title and the temporary folder, set by the start-up.
    std::string m_title;
    std::string m_tempPath;
    // The next send is to be encrypted (Send Secure), and the inspector whose item is being sent
    // (not held).
    bool bDoEncrypt = false;
    InspectorWrap* bSentFlag = nullptr;
    // The mail client's application object (null until the extension's start-up sets it).
    platform::com::ComPtr<IDispatch> m_application;
    SignerInfoMap m_signerInfo;
    KrSettings m_settings;

    // The error file: opened for appending in text mode (a file already open is closed first);
    // false when it cannot be opened. Closed at unload.
    bool OpenErrorFile(const std::string& path);
    void CloseErrorFile();
    bool HasErrorFile() const { return errorFile_ != nullptr; }
    const std::string& ErrorFilePath() const { return errorPath_; }

    // The message selected in the main window, set by the explorer's sink; read as a copy.
    void SetSelectedEntryId(EntryId entryId);
    EntryId SelectedEntryId() const;

private:
    std::FILE* errorFile_ = nullptr;
    std::string errorPath_;
    mutable std::mutex selectedMutex_;
    EntryId selectedEntryId_;
};

extern KrGlobals gGlobals;
