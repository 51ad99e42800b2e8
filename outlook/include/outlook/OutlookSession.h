// The profile's stores as the add-in sees them: which message service a store belongs to, and
// whether that service is an IMAP account.
#pragma once

#include <vector>

#include "platform/mapi.h"

class OutlookSession {
public:
    using Bytes = std::vector<unsigned char>;

    // PR_SERVICE_UID of the profile's store whose PR_RECORD_KEY is `recordKey`; empty when there
    // is none (or no session).
    static Bytes ServiceUIDForStore(const Bytes& recordKey, IMAPISession* session);
    // Whether an IMAP account of the profile has that service uid (asked of the mail client's
    // account manager; false when it cannot be created).
    static bool ServiceIsIMAP(IMAPISession* session, const Bytes& serviceUid);
};
