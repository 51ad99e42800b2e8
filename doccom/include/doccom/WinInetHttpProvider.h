// The document server's HTTP provider: one HTTPS exchange, synchronously on the calling thread,
// through the platform's Internet functions. It starts no threads; it is bound to the window that
// owns the running operation, in front of which the credential prompt appears (no window: nothing
// is ever shown); it polls the calling thread's cancel check before each request attempt, each
// send, each prompt and each piece of the answer, so the wait dialog's Cancel stops it (a worker's
// cancel also ends a wait for the server at once); an answer's body is refused once it is longer
// than its kind can hold (AnswerTooLargeException) or still not whole at the request's time-out
// (TimeoutException); and failures are the provider's typed exceptions (ToskTransport::HttpProvider).
//
// Only https addresses are accepted, connected on their own port (443 when they name none), and
// the path is sent with its query. A send that failed is judged by its error before any status is
// read, so refused connections, certificate problems and time-outs keep their own exceptions.
#pragma once

#include <memory>
#include <string>

#include "platform/inet.h"
#include "pluginlib/ToskContext.h"

class WinInetHttpProvider : public ToskTransport::HttpProvider {
public:
    // How many times entered credentials are tried before a further demand counts as refused.
    static constexpr int kMaxForcedRetries = 10;
    // Host and path are canonicalised into buffers of this size; longer ones are refused.
    static constexpr DWORD kCanonicalBufferSize = 512;
    static constexpr DWORD kReadChunkSize = 512;

    explicit WinInetHttpProvider(HWND ownerWindow) noexcept : ownerWindow_(ownerWindow) {}

    ToskTransport::HttpProviderResponse Request(ToskTransport::HttpProviderRequest request) override;

    // Holders of one Internet handle each; a child keeps its parent, so a parent handle is always
    // closed after its children, and each handle exactly once.
    class AnyINTERNET {
    public:
        explicit AnyINTERNET(HINTERNET handle) noexcept : handle_(handle) {}
        virtual ~AnyINTERNET() { Close(); }
        AnyINTERNET(const AnyINTERNET&) = delete;
        AnyINTERNET& operator=(const AnyINTERNET&) = delete;
        HINTERNET Handle() const noexcept { return handle_; }

    protected:
        // Closes the handle once; a child calls it in its own destructor, before the reference
        // to its parent is released.
        void Close() noexcept;

    private:
        HINTERNET handle_;
    };
    class OpenedINTERNET : public AnyINTERNET {
    public:
        using AnyINTERNET::AnyINTERNET;
    };
    class ConnectedINTERNET : public AnyINTERNET {
    public:
        ConnectedINTERNET(HINTERNET handle, std::shared_ptr<AnyINTERNET> internet, std::string host, INTERNET_PORT port)
            : AnyINTERNET(handle), internet_(std::move(internet)), host_(std::move(host)), port_(port)
        {
        }
        ~ConnectedINTERNET() override { Close(); }

    private:
        std::shared_ptr<AnyINTERNET> internet_;
        std::string host_;
        // Kept with the handle as what it was opened with; nothing reads it back.
        [[maybe_unused]] INTERNET_PORT port_;
    };
    class HttpOpenedINTERNET : public AnyINTERNET {
    public:
        HttpOpenedINTERNET(HINTERNET handle, std::shared_ptr<AnyINTERNET> connection, std::string verb,
                           std::string objectName, DWORD flags)
            : AnyINTERNET(handle),
              connection_(std::move(connection)),
              verb_(std::move(verb)),
              objectName_(std::move(objectName)),
              flags_(flags)
        {
        }
        ~HttpOpenedINTERNET() override { Close(); }
        // Each does nothing for an empty text; a refusal is GeneralException.
        void SetUserName(const std::string& userName);
        void SetPassword(const std::string& password);
        DWORD StatusCode();

    private:
        std::shared_ptr<AnyINTERNET> connection_;
        std::string verb_;
        std::string objectName_;
        [[maybe_unused]] DWORD flags_;  // likewise
    };

private:
    HWND ownerWindow_;
};

class ToskLib;

// A transport of the library whose HTTP goes through a provider bound to `owner`; a transport that
// takes no callback (the delegated one) keeps the toolkit's own HTTP. Empty when the library makes
// no transport.
std::shared_ptr<ToskTransport> NewWinInetTransport(HWND owner, ToskLib& library, uint32_t timeout, uint32_t flags);
