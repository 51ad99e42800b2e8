/*
 * Backs the DER tests with two coder callbacks and a way to run an outside program and capture
 * what it prints. Bytes reach openssl through a temporary file: RunAsn1Parse writes it, RunOpenssl
 * puts the program name before the arguments, and RunProgram spawns, drains the pipe and then
 * waits. FakeCoder counts its calls in the global gLog, which this code never resets, so a test
 * that compares counts has to start from known values.
 */
#include "dertestutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "providers/der/source/dercoder.h"

extern char** environ;

const Bytes kOid = Hex("2A864886F70D010101");
FakeCoderLog gLog;

int FakeCoder(void* coderInfo, void* object, int code)
{
    if (code == TN_DER_CODER_MATCH_OID) {
        auto* m = static_cast<TnDerCoderMatchInfo*>(coderInfo);
        // Counted before the checks below, so refused offers show up in gLog too.
        ++gLog.matchCalls;
        gLog.lastKind = m->berKind;
        if (object) return TN_ERROR_NON_NULL_ARG;
        if (m->oidLength != kOid.size() || memcmp(m->oid, kOid.data(), kOid.size())) return TN_ERROR_UNKNOWN_BER;
        *m->outAlgorithm = 77;
        return 0;
    }
    if (code == TN_DER_CODER_DECODE) {
        ++gLog.decodeCalls;
        return TN_ERROR_UNKNOWN_BER;
    }
    return TN_ERROR_UNKNOWN_BER;
}

int NeverCoder(void*, void*, int)
{
    return TN_ERROR_UNKNOWN_BER;
}

int RunProgram(const std::vector<std::string>& args, std::string* output)
{
    if (args.empty()) return -1;
    int fds[2];
    // Close-on-exec drops both original pipe ends in the child; the copies made by adddup2 on 1
    // and 2 do not carry the flag and survive.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before reading, or read would never see the end of the
    // stream.
    close(fds[1]);
    // Read to the end before waiting: a long output must not leave the program blocked on the pipe.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    if (output) *output = std::move(text);
    int status = 0;
    // A program ended by a signal has no exit status and also gives -1.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int RunOpenssl(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> words{"openssl"};
    words.insert(words.end(), args.begin(), args.end());
    return RunProgram(words, output);
}

int RunAsn1Parse(const Bytes& der, std::string* output)
{
    char path[] = "/tmp/toolkit_der_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fd);
    int result = -1;
    std::string text;
    // A short or failed write skips the parse, so result stays -1 and nothing is added to the
    // output.
    if (written) result = RunOpenssl({"asn1parse", "-inform", "DER", "-in", path}, &text);
    unlink(path);
    if (output) output->append(text);
    return result;
}
