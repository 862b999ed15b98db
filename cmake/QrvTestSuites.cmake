# Run by ctest before the tests (see qrv_test_folder): lists the suites of the GoogleTest program
# PROGRAM and writes OUTPUT, one ctest entry PREFIX.Suite per suite, which ctest then reads. Called
# with PROGRAM, PREFIX, OUTPUT and SOURCE_DIR set, and TIMEOUT (seconds an entry may take) or empty.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE listing
                RESULT_VARIABLE status TIMEOUT 300)
if(NOT status EQUAL 0)
  # The program cannot list its tests (a crash at start-up, a sanitizer report, the time limit):
  # one entry that fails and shows why. Nothing is kept, so the next run lists again.
  file(REMOVE "${OUTPUT}")
  file(WRITE "${OUTPUT}.failed" "${PROGRAM} --gtest_list_tests: ${status}\n${listing}")
  add_test("${PREFIX}" /bin/sh -c "cat \"$0\"; exit 1" "${OUTPUT}.failed")
  return()
endif()
file(REMOVE "${OUTPUT}.failed")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(props "ENVIRONMENT [==[QRV_SOURCE_DIR=${SOURCE_DIR}]==]")
if(TIMEOUT)
  string(APPEND props " TIMEOUT ${TIMEOUT}")
endif()
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends with a dot, its tests' lines are indented;
  # a typed or parameterized suite's line carries a comment ("Suite/0.  # TypeParam = int").
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(entry "${PREFIX}.${CMAKE_MATCH_1}")
    string(APPEND script "add_test([==[${entry}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${CMAKE_MATCH_1}.*]==])\n"
           "set_tests_properties([==[${entry}]==] PROPERTIES ${props})\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
