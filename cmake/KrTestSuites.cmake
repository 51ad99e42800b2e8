# Read by CTest (see kr_finish_tests): lists the suites of one GoogleTest program and writes one
# CTest test per suite into a file that CTest then reads. A suite runs in one process, so the
# fixtures it shares (SetUpTestSuite: a district server, generated keys) are made once per suite
# rather than once per case, and the program's start-up is paid once per suite; a failing case is
# still named in the output that CTest shows for its suite.
#
# A suite whose cases are slow (they run the real programs, seconds each) is instead one CTest test
# per case, named Suite.Case, so that no test's time, and so none's time limit, grows with the cases
# added to its suite: the suites named by the program's EACH_CASE (kr_add_tests), or every suite of
# the program when EACH_CASE names none ("*"). Their shared fixtures are then made once per case.
#
# kr_write_suite_tests(<program> <working dir> <labels> <each-case suites> <output file>)
function(kr_write_suite_tests program working_dir labels each_case out)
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
  # ("Typed/Suite.  # TypeParam = int"); case lines are indented ("  Case/0  # GetParam() = 1").
  # Comments go first: they may hold anything, a list separator too.
  string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  get_filename_component(name "${program}" NAME)
  set(script "")
  set(suite "")
  set(cases_of_suite OFF)
  set(found OFF)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" entry)
    if(line MATCHES "^[A-Za-z0-9_/]+\\.[ \t]*$")
      string(REGEX REPLACE "\\.$" "" suite "${entry}")
      set(found ON)
      set(cases_of_suite OFF)
      # CTest reads this with the policies of old CMake versions: no IN_LIST.
      list(FIND each_case "*" every)
      list(FIND each_case "${suite}" named)
      if(every GREATER -1 OR named GREATER -1)
        set(cases_of_suite ON)
      else()
        kr_suite_test("${suite}" "${suite}.*")
      endif()
    elseif(cases_of_suite AND line MATCHES "^[ \t]+[A-Za-z0-9_/]+[ \t]*$")
      # A case GoogleTest runs only when asked (DISABLED_) is no test of its own.
      if(NOT entry MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
        kr_suite_test("${suite}.${entry}" "${suite}.${entry}")
      endif()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${program} lists no test suites:\n${listing}")
  endif()
  file(WRITE "${out}" "${script}")
endfunction()

# Appends to `script` (kr_write_suite_tests's) the CTest test `test` that runs the cases `filter`.
macro(kr_suite_test test filter)
  # Two programs with a suite (or case) of one name would make two CTest tests of that name, and
  # the second's properties would land on both: the second is named after its program as well.
  string(APPEND script
    "set(kr_test [==[${test}]==])\n"
    "if(DEFINED [==[kr_suite_${test}]==])\n"
    "  message(WARNING \"test ${test} is in both \${kr_suite_${test}} and ${name}; rename one \"\n"
    "    \"(until then the test of ${name} is ${name}.${test})\")\n"
    "  set(kr_test [==[${name}.${test}]==])\n"
    "else()\n"
    "  set([==[kr_suite_${test}]==] [==[${name}]==])\n"
    "endif()\n"
    "add_test(\"\${kr_test}\" [==[${program}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties(\"\${kr_test}\" PROPERTIES LABELS [==[${labels}]==]"
    " WORKING_DIRECTORY [==[${working_dir}]==])\n")
endmacro()
