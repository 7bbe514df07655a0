#pragma once

#include <QString>
#include <QtGlobal>

// What every fuzz target sets up once, from LLVMFuzzerInitialize: a private folder that
// holds the home, temporary and XDG folders (nothing the code under test writes reaches
// the user's files) and is removed at exit; a Qt application object with the program's
// names and version; a message handler that drops the log, which would otherwise cost
// more than the code it describes; and a deploy.ini whose chat server is a local port
// that refuses every connection, so a session never reaches a network.
class FuzzEnvironment
{
public:
    static void setUp(int* argc, char*** argv);

    static QString root();
    // The deploy.ini that VESK_DEPLOY_INI names.
    static QString deployIni();
    // Files the targets read (a known patch), beside their sources.
    static QString dataDir();

    // Aborts with the text, so that libFuzzer keeps the input as a crash.
    [[noreturn]] static void fail(const char* what);
};

// A broken expectation is a finding, like a crash.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            FuzzEnvironment::fail(#condition);                                                               \
    } while (false)
