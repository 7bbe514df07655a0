/*
 * Caps glibc's malloc arenas at kArenas through mallopt.
 */
#include "MemoryTuning.h"

#include <malloc.h>

void MemoryTuning::apply()
{
    mallopt(M_ARENA_MAX, kArenas);
}
