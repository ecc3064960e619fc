# Optional dependencies (cfitsio, libpng, libindi, the INDI server and tools): a user's build
# without them leaves out what needs them, with a status line.  ./run test turns
# ZANTREL_REQUIRE_OPTIONAL on, so that a dependency missing from CI fails the build instead
# of quietly dropping its targets and tests.
option(ZANTREL_REQUIRE_OPTIONAL "Fail when an optional dependency is missing (./run test turns it on)" OFF)

function(zantrel_optional_missing what)
  if(ZANTREL_REQUIRE_OPTIONAL)
    message(FATAL_ERROR "${what} (ZANTREL_REQUIRE_OPTIONAL is on)")
  endif()
  message(STATUS "${what}")
endfunction()
