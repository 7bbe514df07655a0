enable_testing()

# vesk_add_test(<name> SOURCES ... [LIBS ...] [GUI] [LABELS ...])
# One GoogleTest executable per test folder. The shared main gives every test case
# fresh HOME/TMPDIR/XDG folders and a Qt application object (a QApplication with GUI).
function(vesk_add_test name)
    cmake_parse_arguments(ARG "GUI" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    vesk_warnings(${name})
    if(ARG_GUI)
        target_link_libraries(${name} PRIVATE vesk_test_main_gui)
    else()
        target_link_libraries(${name} PRIVATE vesk_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VESK_PYTHON=${VESK_PYTHON}")
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()
