# Read by CTest (see kr_finish_tests): lists the suites of one GoogleTest program and writes one
# CTest test per suite into a file that CTest then reads. A suite runs in one process, so the
# fixtures it shares (SetUpTestSuite: a district server, generated keys) are made once per suite
# rather than once per case, and the program's start-up is paid once per suite; a failing case is
# still named in the output that CTest shows for its suite.
#
# kr_write_suite_tests(<program> <working dir> <labels> <output file>)
function(kr_write_suite_tests program working_dir labels out)
  execute_process(
    COMMAND "${program}" --gtest_list_tests
    WORKING_DIRECTORY "${working_dir}"
    TIMEOUT 120
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
  endif()
  # Suite lines start in the first column and end with a dot, perhaps followed by a comment
  # ("Typed/Suite.  # TypeParam = int"); case lines are indented.
  string(REGEX MATCHALL "(^|\n)[A-Za-z0-9_/]+\\." suites "${listing}")
  get_filename_component(name "${program}" NAME)
  set(script "")
  foreach(suite IN LISTS suites)
    string(STRIP "${suite}" suite)
    string(REGEX REPLACE "\\.$" "" suite "${suite}")
    # Two programs with a suite of one name would make two CTest tests of that name, and the
    # second's properties would land on both: the second is named after its program as well.
    string(APPEND script
      "set(kr_test [==[${suite}]==])\n"
      "if(DEFINED [==[kr_suite_${suite}]==])\n"
      "  message(WARNING \"suite ${suite} is in both \${kr_suite_${suite}} and ${name}; rename one \"\n"
      "    \"(until then the test of ${name} is ${name}.${suite})\")\n"
      "  set(kr_test [==[${name}.${suite}]==])\n"
      "else()\n"
      "  set([==[kr_suite_${suite}]==] [==[${name}]==])\n"
      "endif()\n"
      "add_test(\"\${kr_test}\" [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties(\"\${kr_test}\" PROPERTIES LABELS [==[${labels}]==]"
      " WORKING_DIRECTORY [==[${working_dir}]==])\n")
  endforeach()
  if(script STREQUAL "")
    message(FATAL_ERROR "${program} lists no test suites:\n${listing}")
  endif()
  file(WRITE "${out}" "${script}")
endfunction()
