# Labels of the discovered tests, for `ctest -L <label>` and `-LE <label>`:
#   unit   in-process tests against the fake platform and driver
#   e2e    the real program (or the real platform layer) run as a process
#   sim    the simulated board's own behaviour
#   fault  injected faults: the fault sweep, failing calls, hostile input
#   slow   a whole run of the program with its pauses (seconds each)
#   timeline  the timeline converter (tools/timeline), in Python
#   wine   every test of the Windows build (MORZ_BUILD_LABELS, set by
#          tests/CMakeLists.txt, holds the labels of every test of a build)
# CTest reads this file after the discovered tests (it is the directory's
# last test include file); each discovery leaves its test names in the
# variable <target>_TESTS.
#
# The rules below match a test's name without the "Prefix/" that an
# instantiated parameterised suite puts before it ("Rows/Suite.Test/0").

# The suites whose tests run the whole program, but for the few of them
# that stop before the demonstrations (no driver, a failed open); and the
# single tests that run it in suites that are otherwise quick.
set(MORZ_SLOW_SUITES Demonstrations EventHandlingEndToEnd FaultSweepEndToEnd CheckLayer CheckedDriver
    HostileLibrary SimTrace)
set(MORZ_QUICK_TEST_PATTERN "\\.(ALibraryThatFailsToLoad|AnEntryExportedAsData|WithoutAUsableDriver|FailedBringUp)|/FailedOpenWritesAHandle( |$)")
set(MORZ_SLOW_TEST_PATTERN "^DriverEndToEnd\\.RunsAgainst|^PlatformEndToEnd\\.AReaderThatLeavesEarly")

function(morz_label_tests list)
  foreach(test IN LISTS ${list})
    set(labels ${ARGN} ${MORZ_BUILD_LABELS})
    string(REGEX REPLACE "^[A-Za-z0-9_]+/" "" name "${test}")
    string(REGEX MATCH "^[A-Za-z0-9_]+" suite "${name}")
    if(name MATCHES "^Sim")
      list(APPEND labels sim)
    endif()
    if(name MATCHES "^Fault|Injected|Failing|Hostile|^SimFaults\\.|^SimStateFault")
      list(APPEND labels fault)
    endif()
    list(FIND MORZ_SLOW_SUITES "${suite}" slow_suite)
    if((NOT slow_suite EQUAL -1 AND NOT name MATCHES "${MORZ_QUICK_TEST_PATTERN}")
       OR name MATCHES "${MORZ_SLOW_TEST_PATTERN}")
      list(APPEND labels slow)
    endif()
    list(REMOVE_DUPLICATES labels)
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

morz_label_tests(morz_unit_tests_TESTS unit)
morz_label_tests(morz_e2e_tests_TESTS e2e)
morz_label_tests(morz_sim_tests_TESTS sim)
morz_label_tests(morz_fault_sweep_TESTS fault)
morz_label_tests(morz_symbol_capture_tests_TESTS sim)
morz_label_tests(morz_check_tests_TESTS e2e)
morz_label_tests(morz_timeline_TESTS timeline)
morz_label_tests(morz_timeline_e2e_TESTS timeline e2e slow)
