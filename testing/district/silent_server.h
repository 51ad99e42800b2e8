// A loopback server that takes connections and never says a word, until it is closed: what a key
// server that hangs looks like to a client. Its port, once closed, is one where nothing listens.
#ifndef TESTING_DISTRICT_SILENT_SERVER_H
#define TESTING_DISTRICT_SILENT_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace krdistrict {

struct SilentServer {
    int fd = -1;
    uint16_t port = 0;
    SilentServer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 8);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    // Whether a client connected within `ms`.
    bool WaitForClient(int ms) const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    // Connections not taken are reset: a client waiting for an answer fails at once.
    void Close()
    {
        if (fd >= 0) close(std::exchange(fd, -1));
    }
    ~SilentServer() { Close(); }
};

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_SILENT_SERVER_H
