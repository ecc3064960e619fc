# Warnings on everywhere; a target opts in with zantrel_warnings(target).
# Off by default: another compiler than the one CI uses may warn where ours does not.
option(ZANTREL_WERROR "Treat warnings as errors (./run test turns it on)" OFF)
add_library(zantrel_warnings INTERFACE)
target_compile_options(zantrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused -Wformat=2 -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  $<$<BOOL:${ZANTREL_WERROR}>:-Werror>)
# GCC's flow analysis under the sanitizers reports uninitialised values inside the standard
# library (std::regex, std::function) that the plain build does not; the plain trees keep
# the warning.
if(ZANTREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zantrel_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

function(zantrel_warnings target)
  target_link_libraries(${target} PRIVATE zantrel_warnings)
endfunction()
