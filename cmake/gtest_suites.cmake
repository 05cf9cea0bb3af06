# Writes OUT, a CTest file with one test per GoogleTest suite of the test program EXE, from the
# program's own list of its tests: the test NAME_PREFIX<suite> runs `EXE --gtest_filter=<suite>.*`
# in WORKDIR with LABEL and TIMEOUT. Parameterised (Prefix/Suite) and typed (Suite/0) suites are
# the names the program lists, so every test of the program runs in exactly one of them.
# sc_tests() runs this after each link of the program: cmake -DEXE=... -P gtest_suites.cmake
foreach(var EXE NAME_PREFIX WORKDIR LABEL TIMEOUT OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gtest_suites.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${errors}${listing}")
endif()

# A suite is a line that starts in the first column and ends with a dot, less any comment that
# names its type or parameter ("Suite/0.  # TypeParam = int"); tests are the indented lines, and
# the banner of gtest_main ("Running main() from ...") has spaces in it.
string(REGEX REPLACE "  +#[^\n]*" "" listing "${listing}")
string(REGEX MATCHALL "(^|\n)[^ \n]+\\.(\n|$)" suite_lines "${listing}")
set(content "")
set(count 0)
foreach(line IN LISTS suite_lines)
  string(STRIP "${line}" suite)
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  set(name "${NAME_PREFIX}${suite}")
  string(APPEND content
         "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABEL}]==] "
         "TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test suites:\n${listing}")
endif()
file(WRITE "${OUT}" "${content}")
