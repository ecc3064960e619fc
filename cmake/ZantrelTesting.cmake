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

# The test cases that run several threads at once carry the label threaded; the tsan tree
# runs those (ctest -L threaded).  They are the cases whose suite or name says so: a
# GoogleTest filter over the full names, Suite.Name and Prefix/Suite.Name/Index.
set(ZANTREL_THREADED_TESTS "*Concurrent*:*Thread*:*Tracker*:*Reliability*:*Apartment*:*Bridge*:*Activation*")

# zantrel_add_gtest(name SOURCES ... LIBS ... [LABELS ...])
# Builds a GoogleTest program and registers every test case with CTest, the threaded ones
# with the label threaded besides the given ones.
function(zantrel_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  zantrel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${ZANTREL_BIN_DIR} DISCOVERY_TIMEOUT 60
    TEST_FILTER "${ZANTREL_THREADED_TESTS}" TEST_LIST ${name}_THREADED_TESTS)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${ZANTREL_BIN_DIR} DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${ZANTREL_THREADED_TESTS}" TEST_LIST ${name}_OTHER_TESTS)
  # The labels, from a file CTest reads after the discovered lists (the discovery's own
  # PROPERTIES keep only the first of several labels).
  set(threaded_labels ${T_LABELS})
  list(APPEND threaded_labels threaded)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(CONFIGURE OUTPUT ${labels_file} CONTENT [=[
if(@name@_THREADED_TESTS)
  set_tests_properties(${@name@_THREADED_TESTS} PROPERTIES LABELS "@threaded_labels@")
endif()
if(@name@_OTHER_TESTS AND NOT "@T_LABELS@" STREQUAL "")
  set_tests_properties(${@name@_OTHER_TESTS} PROPERTIES LABELS "@T_LABELS@")
endif()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
