#include "FontWarmUp.h"

#include <dlfcn.h>

namespace {
// The library Qt's font database on X11 reads the configuration with. Looked up at run
// time: without it Qt finds its fonts some other way and there is nothing to warm.
const char kFontConfigLibrary[] = "libfontconfig.so.1";
} // namespace

FontWarmUp::FontWarmUp() : m_thread(&FontWarmUp::load) {}

FontWarmUp::~FontWarmUp()
{
    if (m_thread.joinable())
        m_thread.join();
}

void FontWarmUp::load()
{
    // Stays loaded: Qt's platform plugin loads the same library.
    void* library = dlopen(kFontConfigLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return;
    using Init = int (*)();
    if (auto init = reinterpret_cast<Init>(dlsym(library, "FcInit")))
        init();
}
