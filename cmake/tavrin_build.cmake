# Compiler settings shared by every target of the project.
add_library(tavrin_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(tavrin_options INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
    if(TAVRIN_WERROR)
        target_compile_options(tavrin_options INTERFACE -Werror)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(tavrin_options INTERFACE -fcoroutines)
    endif()
endif()
if(TAVRIN_FUZZ)
    # Coverage for every library the fuzzers reach; the fuzzer targets add the libFuzzer main.
    # Clang 14 cannot emit the "function" check's prologue for split coroutines together with the
    # coverage instrumentation ("Cannot represent a difference across sections"), so it is left out.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(TAVRIN_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
# lld links the sanitized programs with their debug information about three times as fast as GNU ld,
# and the build links well over a hundred of them. The Windows cross build keeps MinGW's linker.
if(NOT CMAKE_CROSSCOMPILING)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld TAVRIN_HAVE_LLD)
    if(TAVRIN_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

# CTest starts a test only while its processors fit below the load limit beside the load average rounded
# up, so under the test command's --test-load $(nproc) a test that asked for every processor would wait
# for a load of exactly zero: a declaration is capped one below the processors this machine gives the build.
execute_process(COMMAND nproc OUTPUT_VARIABLE TAVRIN_PROCESSORS OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT TAVRIN_PROCESSORS MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT TAVRIN_PROCESSORS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
math(EXPR TAVRIN_TEST_PROCESSORS_CAP "${TAVRIN_PROCESSORS} - 1")
if(TAVRIN_TEST_PROCESSORS_CAP LESS 1)
    set(TAVRIN_TEST_PROCESSORS_CAP 1)
endif()

# tavrin_test_limits(NAME [TIMEOUT seconds] [PROCESSORS count]), 300 s and one processor unless given
# How a test is scheduled. PROCESSORS is what it keeps busy (its CPU time over its wall time when run
# alone, rounded up: tests/measure_processors), so that CTest runs no more beside it than the machine
# holds. Qt Test's own limit per function ends a case before CTest's TIMEOUT ends the program, so a
# slow case still reports which it was and what it logged.
function(tavrin_test_limits name)
    cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS" "" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(NOT T_PROCESSORS)
        set(T_PROCESSORS 1)
    endif()
    if(T_PROCESSORS GREATER TAVRIN_TEST_PROCESSORS_CAP)
        set(T_PROCESSORS ${TAVRIN_TEST_PROCESSORS_CAP})
    endif()
    math(EXPR function_ms "(${T_TIMEOUT} - 20) * 1000")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${function_ms}")
endfunction()

# tavrin_table_value(OUT TABLE KEY DEFAULT): the value after KEY in the list TABLE ("key value ..."),
# else DEFAULT; for the settings of tests that a folder's glob makes.
function(tavrin_table_value out table key default)
    list(FIND ${table} ${key} at)
    if(at EQUAL -1)
        set(${out} ${default} PARENT_SCOPE)
    else()
        math(EXPR at "${at} + 1")
        list(GET ${table} ${at} value)
        set(${out} ${value} PARENT_SCOPE)
    endif()
endfunction()

# tavrin_add_qt_test(NAME SOURCES... [LIBS ...] [LABELS ...] [ARGS ...] [TIMEOUT seconds] [PROCESSORS count])
# One Qt Test executable registered with CTest, run with ARGS, with the environment of every test
# (the global property TAVRIN_TEST_ENVIRONMENT: the real tunnel core's builds).
function(tavrin_add_qt_test name)
    cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE tavrin_app tavrin_test_support tavrin_test_threads_at_exit Qt6::Test
        ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
    get_property(test_env GLOBAL PROPERTY TAVRIN_TEST_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1;${test_env}")
    tavrin_test_limits(${name} TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()

# The test internet's certificates (tests/e2e/make_pki): written at configure time, renewed by every run.
set(TAVRIN_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test_internet_pki)

# tavrin_add_e2e_test(NAME SOURCES... [LIBS ...] [TIMEOUT seconds] [PROCESSORS count] [XVFB])
# A Qt Test executable that CTest runs inside the test internet (tests/e2e/test_internet), labelled e2e;
# with XVFB, against an X display of its own there (tests/screens/run_under_xvfb), for the real window.
# Programs that e2e tests start publish their paths with
#   set_property(GLOBAL APPEND PROPERTY TAVRIN_E2E_ENVIRONMENT "NAME=$<TARGET_FILE:target>")
# before tests/ is configured; every e2e test sees them as environment variables.
function(tavrin_add_e2e_test name)
    cmake_parse_arguments(T "XVFB" "TIMEOUT;PROCESSORS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE tavrin_app tavrin_test_support tavrin_e2e_support
        tavrin_test_threads_at_exit Qt6::Test ${T_LIBS})
    get_property(e2e_env GLOBAL PROPERTY TAVRIN_E2E_ENVIRONMENT)
    get_property(test_env GLOBAL PROPERTY TAVRIN_TEST_ENVIRONMENT)
    list(APPEND e2e_env ${test_env})
    set(display)
    set(labels e2e)
    if(T_XVFB)
        # The display starts inside the test internet, so nothing of the host's is reached from there.
        set(display ${CMAKE_SOURCE_DIR}/tests/screens/run_under_xvfb)
        list(APPEND labels screens)
        list(APPEND e2e_env "TAVRIN_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
    endif()
    add_test(NAME ${name}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/test_internet --pki ${TAVRIN_TEST_PKI_DIR} -- ${display}
            $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" SKIP_RETURN_CODE 77
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1;${e2e_env}")
    tavrin_test_limits(${name} TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
endfunction()
