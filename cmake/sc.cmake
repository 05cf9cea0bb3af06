# Shared compile settings and small helpers for package folders.

# bson_t carries an alignment attribute that GCC reports as ignored whenever the type is used as a
# template argument (std::unique_ptr<bson_t>, std::function<Error(const bson_t&)>); harmless.
set(SC_WARNINGS -Wall -Wextra -Werror -Wnon-virtual-dtor -Wcast-qual -Wvla -Wmissing-declarations
                -Wno-ignored-attributes)
# GCC 12 reports false -Wrestrict overlaps inside std::string::insert once inlined at -O2/-O3
# (GCC bug 105329), which would break optimised builds under -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND SC_WARNINGS -Wno-restrict)
endif()

add_library(sc_options INTERFACE)
target_compile_options(sc_options INTERFACE ${SC_WARNINGS})
target_include_directories(sc_options INTERFACE ${PROJECT_SOURCE_DIR})
if(SC_SANITIZE)
  target_compile_options(sc_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(sc_options INTERFACE -fsanitize=address,undefined)
endif()
if(SC_TSAN)
  target_compile_options(sc_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sc_options INTERFACE -fsanitize=thread)
endif()

# sc_library(NAME SRCS a.cpp ... DEPS lib ...)
function(sc_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_link_libraries(${name} PUBLIC sc_options ${ARG_DEPS})
endfunction()

# sc_tests(NAME [NOLIB] DEPS extra ... [PROGRAMS prog ...]): one test program from this folder's
# *_test.cpp files and one, labelled "integration", from its *_itest.cpp files (those need the
# services of scripts/services.sh). NAME is the library under test unless NOLIB is given; PROGRAMS
# are executables that the tests run and that must be built first. The unit tests are one CTest
# test (NAME_test: they take seconds); each suite of the integration tests is a CTest test of its
# own, NAME_itest_<Suite>, so that `ctest -j` runs the suites of one program side by side instead
# of the longest program setting the end of the run.
function(sc_tests lib)
  cmake_parse_arguments(ARG "NOLIB" "" "DEPS;PROGRAMS" ${ARGN})
  set(under_test ${lib})
  if(ARG_NOLIB)
    set(under_test "")
  endif()
  file(GLOB unit_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB itest_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp)
  if(unit_srcs)
    add_executable(${lib}_test ${unit_srcs})
    target_link_libraries(${lib}_test PRIVATE ${under_test} ${ARG_DEPS} GTest::gtest GTest::gtest_main)
    add_test(NAME ${lib}_test COMMAND ${lib}_test WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${lib}_test PROPERTIES LABELS unit TIMEOUT 600)
  endif()
  if(itest_srcs)
    add_executable(${lib}_itest ${itest_srcs})
    target_link_libraries(${lib}_itest PRIVATE ${under_test} ${ARG_DEPS} sc_testutil GTest::gtest GTest::gtest_main)
    sc_gtest_suites(${lib}_itest LABEL integration TIMEOUT 900)
    if(ARG_PROGRAMS)
      add_dependencies(${lib}_itest ${ARG_PROGRAMS})
    endif()
  endif()
endfunction()

# sc_gtest_suites(TARGET LABEL label TIMEOUT seconds): one CTest test per GoogleTest suite of the
# test program TARGET, named TARGET_<Suite> and run in this folder's build directory. The
# program lists its suites after each link (cmake/gtest_suites.cmake), which CTest reads when it
# starts; a program not built yet shows as the failing test TARGET_NOT_BUILT.
function(sc_gtest_suites target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "" ${ARGN})
  set(script ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake)
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DNAME_PREFIX=${target}_
            -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DLABEL=${ARG_LABEL} -DTIMEOUT=${ARG_TIMEOUT}
            -DOUT=${suites} -P ${script}
    BYPRODUCTS ${suites}
    VERBATIM)
  # A change of the script relists the suites.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include}
       "if(EXISTS [==[${suites}]==])\n"
       "  include([==[${suites}]==])\n"
       "else()\n"
       "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# sc_fuzz_replay(NAME SRCS a.cpp ... DEPS lib ...): without libFuzzer (SC_FUZZ off), the fuzz
# target NAME's sources are built with cmake/fuzz_replay_main.cpp as NAME_replay, a unit test that
# feeds the entry point a few inputs: every build compiles the fuzz targets, so none can rot.
function(sc_fuzz_replay name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name}_replay ${ARG_SRCS} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE sc_options ${ARG_DEPS})
  # libFuzzer declares the entry point itself; here the driver's header does.
  target_compile_options(${name}_replay PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/fuzz_entry.h)
  add_test(NAME ${name}_replay COMMAND ${name}_replay)
  set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
