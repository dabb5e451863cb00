// qvx_peak_memory FILE PROGRAM [ARGUMENT...]: runs PROGRAM and writes the
// peak of its resident memory, in bytes, to FILE; exits with its status.
// The tests start programs from a process of their own that may hold much
// memory, which a program started from it directly would count as its own
// until it has replaced itself; this one is small, and forks.
#include <cerrno>
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: qvx_peak_memory FILE PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("qvx_peak_memory: fork");
        return 125;
    }
    if (pid == 0) {
        execv(argv[2], argv + 2);
        std::perror("qvx_peak_memory: exec");
        _exit(126);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("qvx_peak_memory: wait");
            return 125;
        }
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fprintf(out, "%lld\n", static_cast<long long>(usage.ru_maxrss) * 1024) < 0 ||
        std::fclose(out) != 0) {
        std::perror("qvx_peak_memory: cannot write the peak");
        return 125;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
