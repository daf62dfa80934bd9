# The timeline converter (tools/timeline) and its tests, in Python 3 (the
# standard library only). Included from tests/CMakeLists.txt. Only a native
# build runs them: the converter is a tool of the developer's machine, and
# the end-to-end test runs the native program.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "python3 not found: the timeline converter's tests are left out")
  return()
endif()

# The trace writer's quoting, for the test that reads it back.
add_executable(morz_quote_literal ${CMAKE_CURRENT_SOURCE_DIR}/timeline/quote_literal.cpp)
target_link_libraries(morz_quote_literal PRIVATE morz_trace)

# The tests are declared in a test include file, as the discovered tests
# are, so that tests/labels.cmake (the directory's last test include)
# finds them declared: one CTest test per test class of timeline_test.py.
set(_timeline_test ${CMAKE_CURRENT_SOURCE_DIR}/timeline/timeline_test.py)
set(_timeline_tests "")
set(_content "")
foreach(_class FixtureToTraceEventFormat FixtureToSvg WhatWentWrongIsVisible BadInputIsRefused LenientReading
               TheWritersQuotingReadBack PixelGrouping ALongCyclicRun DocsPictureIsWhatTheCommandMakes)
  string(APPEND _content
    "add_test([=[Timeline.${_class}]=] [=[${Python3_EXECUTABLE}]=] [=[${_timeline_test}]=] ${_class})\n"
    "set_tests_properties([=[Timeline.${_class}]=] PROPERTIES TIMEOUT 300\n"
    "  ENVIRONMENT [=[MORZ_TIMELINE_QUOTE=$<TARGET_FILE:morz_quote_literal>]=])\n")
  list(APPEND _timeline_tests Timeline.${_class})
endforeach()
# The program's traces converted: a normal run, a run with injected faults,
# the checking layer's trace of the hostile driver.
string(APPEND _content
  "add_test([=[TimelineEndToEnd.TheProgramsTracesBecomePictures]=] [=[${Python3_EXECUTABLE}]=] [=[${_timeline_test}]=] TimelineEndToEnd)\n"
  "set_tests_properties([=[TimelineEndToEnd.TheProgramsTracesBecomePictures]=] PROPERTIES TIMEOUT 300\n"
  "  ENVIRONMENT [=[MORZ_TIMELINE_DEMO=$<TARGET_FILE:morz-demo>;MORZ_TIMELINE_CHECK_DEMO=${CMAKE_BINARY_DIR}/bin/check/morz-demo${CMAKE_EXECUTABLE_SUFFIX};MORZ_TIMELINE_HOSTILE=$<TARGET_FILE:morz_hostile_driver>]=])\n"
  "set(morz_timeline_TESTS ${_timeline_tests})\n"
  "set(morz_timeline_e2e_TESTS TimelineEndToEnd.TheProgramsTracesBecomePictures)\n")
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/morz_timeline_tests.cmake CONTENT "${_content}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/morz_timeline_tests.cmake)
