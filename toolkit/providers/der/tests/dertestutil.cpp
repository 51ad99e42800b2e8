#include "dertestutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "providers/der/source/dercoder.h"

extern char** environ;

const Bytes kOid = Hex("2A864886F70D010101");
FakeCoderLog gLog;

int FakeCoder(void* coderInfo, void* object, int code)
{
    if (code == TN_DER_CODER_MATCH_OID) {
        auto* m = static_cast<TnDerCoderMatchInfo*>(coderInfo);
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

int RunAsn1Parse(const Bytes& der, std::string* output)
{
    char inPath[] = "/tmp/toolkit_der_XXXXXX";
    int fd = mkstemp(inPath);
    if (fd < 0) return -1;
    if (write(fd, der.data(), der.size()) != static_cast<ssize_t>(der.size())) {
        close(fd);
        unlink(inPath);
        return -1;
    }
    close(fd);
    char outPath[] = "/tmp/toolkit_der_out_XXXXXX";
    int outFd = mkstemp(outPath);
    if (outFd < 0) {
        unlink(inPath);
        return -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    char* argv[] = {const_cast<char*>("openssl"),
                    const_cast<char*>("asn1parse"),
                    const_cast<char*>("-inform"),
                    const_cast<char*>("DER"),
                    const_cast<char*>("-in"),
                    inPath,
                    nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    int result = -1;
    if (rc == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result = WEXITSTATUS(status);
    }
    if (output) {
        FILE* f = fopen(outPath, "r");
        if (f) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) output->append(buf, n);
            fclose(f);
        }
    }
    unlink(inPath);
    unlink(outPath);
    return result;
}
