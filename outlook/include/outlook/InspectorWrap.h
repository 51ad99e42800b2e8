// The compose window's sink: what the send path reads of it. A send started from the mail
// client's own compose window (not from the word processor) and the window that raised it are
// class-wide, set by the window's Send and Send Secure handlers and consumed by the next send.
#pragma once

#include "platform/ui.h"

class InspectorWrap {
public:
    static bool m_bSending;
    static HWND m_hSendWnd;
};
