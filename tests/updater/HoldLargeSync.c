/* Preloaded into the updater by a test: the first fsync of a large file waits, like a slow
 * disk, until the test lets it go, so a step stays in the middle of one large file for as
 * long as the test looks at the window. The folder VESK_HOLD_DIR gets a file "held" when
 * the wait begins; a file "go" there ends it (after a minute at the latest). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define LARGE_FILE (16L * 1024 * 1024)
#define LONGEST_WAIT_MS 60000

static int g_held;

static void holdIfLarge(int fd)
{
    const char* dir = getenv("VESK_HOLD_DIR");
    struct stat st;
    if (g_held || !dir || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < LARGE_FILE)
        return;
    g_held = 1;
    char held[PATH_MAX];
    char go[PATH_MAX];
    snprintf(held, sizeof held, "%s/held", dir);
    snprintf(go, sizeof go, "%s/go", dir);
    const int marker = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0)
        close(marker);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < LONGEST_WAIT_MS && access(go, F_OK) != 0; waited += 10)
        nanosleep(&pause, NULL);
}

int fsync(int fd)
{
    holdIfLarge(fd);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
