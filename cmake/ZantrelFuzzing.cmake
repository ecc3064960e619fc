# Fuzz targets: a program around an LLVMFuzzerTestOneInput entry point, added with
# zantrel_add_fuzz_target() and run by CTest as the test fuzz_<name> (label fuzz) for a
# bounded time in every tree that builds tests:
#
#   - in a tree configured with ZANTREL_FUZZ=ON (clang; ./run test keeps one in build/fuzz)
#     the program is a libFuzzer program and every object of the tree is instrumented for
#     coverage.  The test fuzzes for ZANTREL_FUZZ_SECONDS into a corpus kept in the tree
#     (fuzz/corpus/<name>) between runs, and carries the label libfuzzer as well;
#       cmake --build build/fuzz --target zantrel_fuzz_targets && ctest --test-dir build/fuzz -L libfuzzer
#     or, by hand, for longer: build/fuzz/bin/fuzz_<name> -max_total_time=600 build/fuzz/fuzz/corpus/<name>
#   - elsewhere (gcc, the 32-bit and the sanitizer trees) the same entry point is linked with
#     a small driver (tests/support/src/fuzz_replay_main.cpp) that feeds it the seeds and then
#     pseudo-random mutations of them, from a fixed seed, for ZANTREL_FUZZ_REPLAY_SECONDS.
option(ZANTREL_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
set(ZANTREL_FUZZ_SECONDS 20 CACHE STRING "How long each libFuzzer test fuzzes (seconds)")
set(ZANTREL_FUZZ_REPLAY_SECONDS 3 CACHE STRING "How long each fuzz test mutates its seeds without libFuzzer (seconds)")

if(ZANTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZANTREL_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  # Coverage feedback from every object the fuzz targets link, not only from their own.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

add_custom_target(zantrel_fuzz_targets)

if(NOT ZANTREL_FUZZ)
  add_library(zantrel_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/tests/support/src/fuzz_replay_main.cpp)
  zantrel_warnings(zantrel_fuzz_replay)
endif()

# zantrel_add_fuzz_target(name ENTRY <source> [SOURCES ...] [LIBS ...] [INCLUDES ...]
#                         [SEEDS <folder>...] [ENVIRONMENT <VAR=value>...])
# ENTRY defines LLVMFuzzerTestOneInput; SEEDS are folders of inputs to start from (read
# only); ENVIRONMENT is set for the test.
function(zantrel_add_fuzz_target name)
  cmake_parse_arguments(F "" "ENTRY" "SOURCES;LIBS;INCLUDES;SEEDS;ENVIRONMENT" ${ARGN})
  if(NOT F_ENTRY)
    message(FATAL_ERROR "zantrel_add_fuzz_target(${name}): no ENTRY")
  endif()
  set(program fuzz_${name})
  add_executable(${program} ${F_ENTRY} ${F_SOURCES})
  zantrel_warnings(${program})
  target_include_directories(${program} PRIVATE ${F_INCLUDES})
  target_link_libraries(${program} PRIVATE ${F_LIBS})
  add_dependencies(zantrel_fuzz_targets ${program})
  if(ZANTREL_FUZZ)
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_BINARY_DIR}/fuzz/corpus/${name})
    # A crashing input is written to fuzz/artifacts/<name>/ (replay it: fuzz_<name> <file>).
    set(artifacts ${CMAKE_BINARY_DIR}/fuzz/artifacts/${name})
    file(MAKE_DIRECTORY ${corpus} ${artifacts})
    add_test(NAME ${program} COMMAND ${program} -max_total_time=${ZANTREL_FUZZ_SECONDS} -timeout=30
      -print_final_stats=1 -artifact_prefix=${artifacts}/ ${corpus} ${F_SEEDS})
    set(labels fuzz libfuzzer)
    math(EXPR timeout "${ZANTREL_FUZZ_SECONDS} + 120")
  else()
    target_link_libraries(${program} PRIVATE zantrel_fuzz_replay)
    add_test(NAME ${program} COMMAND ${program} --seconds=${ZANTREL_FUZZ_REPLAY_SECONDS} ${F_SEEDS})
    set(labels fuzz)
    math(EXPR timeout "${ZANTREL_FUZZ_REPLAY_SECONDS} + 120")
  endif()
  # A temporary folder of the test's own for whatever scratch files the entry point writes.
  set(scratch ${CMAKE_BINARY_DIR}/fuzz/tmp/${name})
  file(MAKE_DIRECTORY ${scratch})
  set_tests_properties(${program} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
    WORKING_DIRECTORY ${ZANTREL_BIN_DIR} ENVIRONMENT "TMPDIR=${scratch};${F_ENVIRONMENT}")
endfunction()
