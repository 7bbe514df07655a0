enable_testing()
include(GoogleTest)

# vesk_add_test(<name> SOURCES ... [LIBS ...] [GUI] [OWN_MAIN] [LABELS ...]
#               [ENVIRONMENT VAR=value ...] [TIMEOUT seconds] [RESOURCE_LOCK name])
# One GoogleTest executable per test folder, named vesk_<folder>_tests. The shared main
# gives every test case fresh HOME/TMPDIR/XDG folders and a Qt application object (a
# QApplication with GUI). OWN_MAIN: the sources bring their own main (one that needs
# another application object) and link vesk_test_support themselves. CTest registers every
# case on its own, so cases run in parallel and a failure names its case; the list is read
# when the tests run, under their display. RESOURCE_LOCK: the cases share something outside
# their own folders (a file beside the executable) and must not run at the same time.
# Every source sees the shared printers of Qt values (tests/support/QtTestPrinters.h) first.
function(vesk_add_test name)
    cmake_parse_arguments(ARG "GUI;OWN_MAIN" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    vesk_warnings(${name})
    # Included ahead of each C++ source: every PrintTo is declared before GoogleTest's
    # printers are instantiated, and every file of one test program prints a Qt value the
    # same way (a file without them would instantiate another printer for the same type).
    # One word, the path joined to the option: CMake quotes it as a whole, so a source
    # folder with a space in its path still builds.
    target_compile_options(${name} PRIVATE
        "$<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/tests/support/QtTestPrinters.h>")
    if(ARG_OWN_MAIN)
        # The sources' own main.
    elseif(ARG_GUI)
        target_link_libraries(${name} PRIVATE vesk_test_main_gui)
    else()
        target_link_libraries(${name} PRIVATE vesk_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_ENVIRONMENT)
        list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${props})
endfunction()
