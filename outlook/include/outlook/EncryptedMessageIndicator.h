// The marker that protected messages may carry in front of their subject ("[Secure Message] "),
// taken out again when the user answers, forwards or re-sends one.
#pragma once

#include <string>

#include "platform/mapi.h"

class EncryptedMessageIndicator {
public:
    // Reads the switch (HKCU "Software\Orvanta\KrOutlook" MessageIndicator, nonzero = on); at
    // module load.
    static void Initialize();
    // Reads the marker (SecureMessageSubjectPrefix, when present and not empty); first call only.
    static void LoadDataFromRegistry();
    // True when a marker was removed; `cleaned` always receives the result (the subject itself
    // when nothing was removed). Texts are 8-bit in the user's code page.
    static bool CleanupEncryptionIndicatorFromMsgSubject(std::string& cleaned, const std::string& subject);
    // The same on the message's 8-bit subject; `cleaned` is emptied first and stays empty when
    // there is no message or no subject.
    static bool CleanupEncryptionIndicatorFromMsgSubject(std::string& cleaned, IMessage* message);

    // Forgets what was read, so that the next calls read the registry anew (tests).
    static void ResetForTesting();
};
