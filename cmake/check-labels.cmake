# Fails unless every test of a build folder carries a label, so that some
# "ctest -L" picks each one. Asks ctest itself, which also knows the tests
# that gtest_discover_tests found.
#
#   cmake -DCTEST=<ctest> -DBUILD=<build folder> -P check-labels.cmake
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD}" -N
  OUTPUT_VARIABLE all RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT all MATCHES "Total Tests: ([0-9]+)")
  message(FATAL_ERROR "ctest -N failed in ${BUILD}:\n${all}")
endif()
set(count ${CMAKE_MATCH_1})
if(count EQUAL 0)
  message(FATAL_ERROR "no test at all in ${BUILD}")
endif()
# Left out by -LE are exactly the tests with some label.
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD}" -N -LE .
  OUTPUT_VARIABLE unlabelled RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT unlabelled MATCHES "Total Tests: ([0-9]+)")
  message(FATAL_ERROR "ctest -N -LE failed in ${BUILD}:\n${unlabelled}")
endif()
if(NOT CMAKE_MATCH_1 EQUAL 0)
  string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" names "${unlabelled}")
  list(JOIN names "\n  " text)
  message(FATAL_ERROR "tests without a label:\n  ${text}")
endif()
message(STATUS "${count} tests, each with a label")
