#include "detach.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kvarn::escl {

namespace {

int g_report = -1;  // the child's end of the pipe

}  // namespace

bool detach(std::string& error) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        error = "cannot make a pipe to detach";
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        error = "cannot fork to detach";
        return false;
    }
    if (child > 0) {
        close(pipeEnds[1]);
        char word = 0;
        const bool up = read(pipeEnds[0], &word, 1) == 1 && word == 'u';
        std::_Exit(up ? 0 : 1);
    }
    close(pipeEnds[0]);
    g_report = pipeEnds[1];
    setsid();
    return true;
}

void reportStarted(bool ok, const std::string& error) {
    if (g_report < 0)
        return;
    if (!ok)
        std::fprintf(stderr, "kvarn-escl: %s\n", error.c_str());
    const char word = ok ? 'u' : 'x';
    (void)!write(g_report, &word, 1);
    close(g_report);
    g_report = -1;
    if (ok) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
}

}  // namespace kvarn::escl
