// The test word processor as a program: in the platform root of KR_PLATFORM_ROOT it loads the
// add-ins registered for it, opens an e-mail, brings its window to the front, clicks the button
// tagged "OrvantaSendButton" and serves the keys that follow; Alt with the envelope's accelerator
// sends the e-mail.
//
//   kr-wordhost REPORT      writes "loaded N", "window HANDLE" (decimal) and "sent" when it sent
//
// Exit 0 when the e-mail was sent, 1 when not, 2 for a wrong call.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/com.h"
#include "platform/office_testing.h"
#include "platform/ui.h"
#include "wordhost.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: kr-wordhost REPORT\n", stderr);
        return 2;
    }
    std::ofstream report(argv[1]);
    CoInitialize(nullptr);
    int result = 1;
    {
        wordhost::WordHost host;
        const int loaded = host.LoadRegisteredAddIns();
        report << "loaded " << loaded << "\n";
        platform::com::ComPtr<OfficeDocument> mail = host.Open();
        bool sent = false;
        host.sent = [&](OfficeDocument*) { sent = true; };
        host.Activate(mail.Get());
        report << "window " << reinterpret_cast<std::uintptr_t>(host.WindowOf(mail.Get())) << "\n";
        platform::com::ComPtr<_CommandBars> bars = host.BarsOf(mail.Get());
        VARIANT tag;
        VariantInit(&tag);
        tag.vt = VT_BSTR;
        tag.bstrVal = SysAllocString(u"OrvantaSendButton");
        platform::com::ComPtr<CommandBarControl> button;
        bars->FindControl(platform::com::VariantMissing(), platform::com::VariantMissing(), tag,
                          platform::com::VariantMissing(), &button);
        VariantClear(&tag);
        if (button && platform::office::Click(button.Get())) host.PumpKeys();
        if (sent) {
            report << "sent\n";
            result = 0;
        }
        host.DisconnectAll();
    }
    CoUninitialize();
    return result;
}
