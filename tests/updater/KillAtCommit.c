/* Preloaded into the updater by a test: the process is killed at its first rename of a
 * staged file, the moment all new files are staged and none is in place yet. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void killIfStaged(const char* from)
{
    if (from && strstr(from, ".new-"))
        kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to)
{
    killIfStaged(from);
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    killIfStaged(from);
    int (*real)(int, const char*, int, const char*) =
        (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    return real(fromFolder, from, toFolder, to);
}
