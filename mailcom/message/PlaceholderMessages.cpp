/*
 * Links each placeholder object to the module by passing its base class the address of the
 * Objects() member of the single module instance.
 */
#include "message/PlaceholderMessages.h"

#include "module/KrCOM2Module.h"

CComposedMessage::CComposedMessage() : Object(&CKrCOM2Module::Instance().Objects()) {}
CComposedMessageEx1::CComposedMessageEx1() : Object(&CKrCOM2Module::Instance().Objects()) {}
CReceivedMessage::CReceivedMessage() : Object(&CKrCOM2Module::Instance().Objects()) {}
CSMIMESignEncryptUI::CSMIMESignEncryptUI() : Object(&CKrCOM2Module::Instance().Objects()) {}
