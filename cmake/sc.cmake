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

# sc_tests(NAME [NOLIB] DEPS extra ... [PROGRAMS prog ...] [ALONE Suite ...]): one test program
# from this folder's *_test.cpp files and one, labelled "integration", from its *_itest.cpp files
# (those need the services of scripts/services.sh). NAME is the library under test unless NOLIB is
# given; PROGRAMS are executables that the tests run and that must be built first. Each ALONE
# suite of the integration tests runs as a CTest test of its own (NAME_itest_Suite), beside the
# others rather than after them.
function(sc_tests lib)
  cmake_parse_arguments(ARG "NOLIB" "" "DEPS;PROGRAMS;ALONE" ${ARGN})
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
    set(others "")
    foreach(suite IN LISTS ARG_ALONE)
      add_test(NAME ${lib}_itest_${suite} COMMAND ${lib}_itest --gtest_filter=${suite}.*
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${lib}_itest_${suite} PROPERTIES LABELS integration TIMEOUT 900)
      list(APPEND others "${suite}.*")
    endforeach()
    set(filter "")
    if(others)
      list(JOIN others ":" others)
      set(filter "--gtest_filter=-${others}")
    endif()
    add_test(NAME ${lib}_itest COMMAND ${lib}_itest ${filter}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${lib}_itest PROPERTIES LABELS integration TIMEOUT 900)
    if(ARG_PROGRAMS)
      add_dependencies(${lib}_itest ${ARG_PROGRAMS})
    endif()
  endif()
endfunction()
