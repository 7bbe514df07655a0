# VESK_SANITIZE=ON builds everything with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer; undefined behaviour aborts, so it fails the test that ran into
# it. scripts/test-sanitized.sh builds and runs the tests this way in build-asan/.
option(VESK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VESK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
