# GoogleTest: the prebuilt 64-bit libraries where they fit, otherwise Debian's sources
# (/usr/src/googletest), which the 32-bit tree and the sanitizer trees need.
include(GoogleTest)
if(ZANTREL_64 AND NOT ZANTREL_SANITIZE)
  find_package(GTest REQUIRED)
else()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Recent GoogleTest sources define these names themselves.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# The main of every test program (tests/support/src/gtest_main.cpp; a program with a main of
# its own calls test_support::RunAllTests()): GoogleTest's, with the check that a case which
# starts a thread is declared threaded.
set(_zantrel_thread_count thread_count.cpp)
if(ZANTREL_SANITIZE)
  set(_zantrel_thread_count thread_count_unavailable.cpp)
endif()
list(TRANSFORM _zantrel_thread_count PREPEND ${PROJECT_SOURCE_DIR}/tests/support/src/)
add_library(zantrel_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/src/gtest_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/src/run_tests.cpp ${_zantrel_thread_count})
zantrel_warnings(zantrel_gtest_main)
target_include_directories(zantrel_gtest_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/include)
target_link_libraries(zantrel_gtest_main PUBLIC GTest::gtest ${CMAKE_DL_LIBS})
if(NOT ZANTREL_SANITIZE)
  # Libraries loaded at run time find the program's pthread_create too.
  target_link_options(zantrel_gtest_main INTERFACE -Wl,--export-dynamic-symbol=pthread_create)
endif()

# zantrel_add_gtest(name SOURCES ... LIBS ... [LABELS ...] [THREADED filter])
# Builds a GoogleTest program and registers every test case with CTest.  THREADED declares
# the cases that run several threads at once, as a GoogleTest filter over the full names
# (Suite.Name, Prefix/Suite.Name/Index; patterns separated by ':'): they carry the label
# threaded besides the given ones, and the tsan tree runs them (ctest -L threaded).  A case
# that starts a thread without being declared fails in the other native trees, so that no
# threaded case escapes ThreadSanitizer.
function(zantrel_add_gtest name)
  cmake_parse_arguments(T "" "THREADED" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  zantrel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zantrel_gtest_main)
  set(threaded_filter "${T_THREADED}")
  if(threaded_filter STREQUAL "")
    set(threaded_filter "-*")
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${ZANTREL_BIN_DIR} DISCOVERY_TIMEOUT 60
    TEST_FILTER "${threaded_filter}" TEST_LIST ${name}_THREADED_TESTS)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${ZANTREL_BIN_DIR} DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${T_THREADED}" TEST_LIST ${name}_OTHER_TESTS)
  # The labels and the declaration each case is told of, from a file CTest reads after the
  # discovered lists (the discovery's own PROPERTIES keep only the first of several labels).
  set(threaded_labels ${T_LABELS})
  list(APPEND threaded_labels threaded)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(CONFIGURE OUTPUT ${labels_file} CONTENT [=[
if(@name@_THREADED_TESTS)
  set_tests_properties(${@name@_THREADED_TESTS} PROPERTIES LABELS "@threaded_labels@"
    ENVIRONMENT "ZANTREL_TEST_THREADED=1")
endif()
if(@name@_OTHER_TESTS)
  set_tests_properties(${@name@_OTHER_TESTS} PROPERTIES ENVIRONMENT "ZANTREL_TEST_THREADED=0")
  if(NOT "@T_LABELS@" STREQUAL "")
    set_tests_properties(${@name@_OTHER_TESTS} PROPERTIES LABELS "@T_LABELS@")
  endif()
endif()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
