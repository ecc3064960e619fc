# spdlog for the SDK library's diagnostic log, as the interface target `zantrel_spdlog`.
#
# Native 64-bit Linux: Debian's compiled spdlog (find_package).  Elsewhere (Windows cross
# builds, the 32-bit Linux tree) spdlog and fmt are used header-only: Debian's spdlog is
# built against an external fmt (its tweakme.h sets SPDLOG_FMT_EXTERNAL), so fmt must be
# header-only too (FMT_HEADER_ONLY).  A cross compiler must not see /usr/include itself
# (glibc's headers live there), so it gets a folder that holds only links to the two
# header trees.
if(TARGET zantrel_spdlog)
  return()
endif()

add_library(zantrel_spdlog INTERFACE)

if(NOT WIN32 AND ZANTREL_64)
  find_package(spdlog REQUIRED)
  target_link_libraries(zantrel_spdlog INTERFACE spdlog::spdlog)
else()
  set(_zantrel_spdlog_root /usr/include)
  foreach(_header_tree spdlog fmt)
    if(NOT EXISTS ${_zantrel_spdlog_root}/${_header_tree})
      message(FATAL_ERROR "${_zantrel_spdlog_root}/${_header_tree} is missing: install libspdlog-dev and libfmt-dev")
    endif()
  endforeach()
  if(WIN32 OR CMAKE_CROSSCOMPILING)
    set(_zantrel_spdlog_links ${CMAKE_BINARY_DIR}/spdlog-headers)
    file(MAKE_DIRECTORY ${_zantrel_spdlog_links})
    foreach(_header_tree spdlog fmt)
      if(NOT EXISTS ${_zantrel_spdlog_links}/${_header_tree})
        file(CREATE_LINK ${_zantrel_spdlog_root}/${_header_tree} ${_zantrel_spdlog_links}/${_header_tree} SYMBOLIC)
      endif()
    endforeach()
    target_include_directories(zantrel_spdlog SYSTEM INTERFACE ${_zantrel_spdlog_links})
  endif()
  target_compile_definitions(zantrel_spdlog INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
endif()
