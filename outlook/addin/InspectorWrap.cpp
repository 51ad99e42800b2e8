#include "outlook/InspectorWrap.h"

bool InspectorWrap::m_bSending = false;
HWND InspectorWrap::m_hSendWnd = nullptr;
