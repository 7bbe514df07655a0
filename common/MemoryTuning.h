#pragma once

// How the program's heap is laid out. glibc gives every thread that allocates while the
// existing heaps are busy a heap of its own (up to eight per core), and memory freed in one
// of them serves only that heap again: the web pool's threads, the connection thread and the
// media engine's threads would each keep their own partly used heap.
class MemoryTuning
{
public:
    // Caps the heaps at kArenas. Called first thing in main, before any thread starts:
    // a heap made before the cap stays.
    static void apply();

    // The main heap plus one that the other threads share, so the GUI thread and the
    // engine's streaming threads do not wait on one lock.
    static constexpr int kArenas = 2;
};
