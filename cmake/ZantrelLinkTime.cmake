# Link-time optimisation for the native 64-bit client path: the library inlines the OLE
# Automation layer's element access into its own loops.  Objects stay fat, so that the
# programs and tests that link the same static libraries without it still link.  Not in
# the sanitizer trees (their figures are not measured) nor the Windows trees (the system's
# OLE Automation is a DLL there).
include(CheckIPOSupported)
set(ZANTREL_LTO OFF)
if(ZANTREL_64 AND NOT WIN32 AND NOT ZANTREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_ipo_supported(RESULT ZANTREL_LTO LANGUAGES CXX)
endif()

function(zantrel_link_time_optimisation target)
  if(ZANTREL_LTO)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
    target_compile_options(${target} PRIVATE -ffat-lto-objects)
  endif()
endfunction()
