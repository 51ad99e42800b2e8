#include "dertestutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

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
    char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("asn1parse"), const_cast<char*>("-inform"),
                    const_cast<char*>("DER"),     const_cast<char*>("-in"),       inPath,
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
