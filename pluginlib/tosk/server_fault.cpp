/*
 * Turns WinINet error codes into sentences about a named server, and keeps one such text for the
 * whole process until somebody takes it. The mutex guards the text, so one thread can note a fault
 * and another can take it. A new note replaces the one before it, so only the latest is kept.
 * Choosing the wording touches no shared state.
 */
#include "pluginlib/KrServerFault.h"

#include "platform/inet.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
std::string& Note()
{
    static auto* note = new std::string();  // lives as long as the process
    return *note;
}

}  // namespace

void KrNoteServerFault(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Note() = text;
}

void KrClearServerFault()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Note().clear();
}

std::string KrTakeServerFault()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Reading and emptying happen under one lock, so a noted text goes to a single taker; the next
    // call gets an empty string until something is noted again.
    return std::exchange(Note(), std::string());
}

std::string KrServerFaultText(unsigned long error, const std::string& host)
{
    switch (error) {
        case ERROR_INTERNET_INVALID_CA:
            return "The certificate of " + host +
                   " is not trusted: no authority this computer trusts issued it (a proxy that reads the "
                   "connection, or a server set up wrongly).";
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
            return "The certificate of " + host + " was issued for another name.";
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
            return "The certificate of " + host +
                   " has expired or is not valid yet (or this computer's clock is wrong).";
        case ERROR_INTERNET_SEC_CERT_REVOKED:
            return "The certificate of " + host + " has been revoked.";
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
            return "The certificate or the secure connection of " + host + " was refused.";
        case ERROR_HTTP_REDIRECT_FAILED:
        case ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR:
            return host +
                   " sent the request elsewhere (a redirect to another server, or off HTTPS); it was not "
                   "followed.";
        case ERROR_INTERNET_TIMEOUT:
            return host + " did not answer in time.";
        default:
            // An empty result means that the code has no wording here, so the caller has to test
            // for it.
            return "";
    }
}
