// The reference for the desktop program's start and memory: a bare Qt program on the same
// platform plugin that shows one empty QMainWindow the size of the login window and runs
// its event loop. The bench watches it from outside like the program, so it prints
// nothing of its own. Built twice: vesk_bare_qt_window as it stands, and
// vesk_bare_qt_publish, which also publishes the bare pipeline to HOST:PORT given as its
// only argument (the reference for the program's memory while it publishes).

#include <QApplication>
#include <QMainWindow>

#ifdef VESK_BARE_PUBLISH
#include "BarePipeline.h"

#include <cstdio>
#include <string>
#endif

namespace {
// The login window's size, so both paint the same area.
constexpr int kWidth = 375;
constexpr int kHeight = 318;
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(kWidth, kHeight);
    window.show();
#ifdef VESK_BARE_PUBLISH
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const auto colon = target.rfind(':');
    BarePipeline pipeline;
    BarePipeline::Settings settings;
    if (colon == std::string::npos ||
        !pipeline.start(target.substr(0, colon), std::stoi(target.substr(colon + 1)), settings)) {
        std::fprintf(stderr, "the bare pipeline did not start\n");
        return 1;
    }
#endif
    return app.exec();
}
