# The fuzz build's instrumentation, applied per target by fuzz/CMakeLists.txt: our code
# gets libFuzzer's coverage hooks, AddressSanitizer and UndefinedBehaviorSanitizer;
# generated code only the coverage hooks (it is not ours to fix, and the sanitizers
# would triple its build time).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VESK_FUZZ needs clang: configure with CMAKE_CXX_COMPILER=clang++-14")
endif()

set(VESK_FUZZ_SANITIZERS "address,undefined")

# Qt's own checks stay on (Debug leaves QT_NO_DEBUG undefined, so an index out of range in
# a Qt container aborts); optimised like a fuzz build should be, with line tables for the
# stack traces.
set(CMAKE_BUILD_TYPE Debug)
set(CMAKE_C_FLAGS_DEBUG "-O1 -gline-tables-only")
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -gline-tables-only")

# vesk_fuzz_instrument(<target>...): our libraries and the fuzz targets. Undefined
# behaviour stops the run like a crash, so the fuzzer keeps the input.
function(vesk_fuzz_instrument)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE
            -fsanitize=fuzzer-no-link,${VESK_FUZZ_SANITIZERS}
            -fno-sanitize-recover=all
            -fno-omit-frame-pointer)
    endforeach()
endfunction()

# vesk_fuzz_cover(<target>...): generated code, unoptimised.
function(vesk_fuzz_cover)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link -O0)
    endforeach()
endfunction()
