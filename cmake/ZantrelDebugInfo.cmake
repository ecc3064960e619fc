# Debug information, compressed.  The native trees carry full debug information (stack
# traces with lines, a debugger that shows locals), which is most of their size on disk:
# compressed sections keep all of it at about a third of the room.  Debuggers, the
# sanitizers' symbolizers and addr2line read them as they are.  The Windows trees are small
# and their debuggers may not read compressed sections: left as they are.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
option(ZANTREL_COMPRESS_DEBUG_INFO "Compress the debug sections of the native builds" ON)
if(ZANTREL_COMPRESS_DEBUG_INFO AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  check_cxx_compiler_flag(-gz ZANTREL_HAVE_GZ)
  check_linker_flag(CXX -gz ZANTREL_HAVE_LINK_GZ)
  if(ZANTREL_HAVE_GZ AND ZANTREL_HAVE_LINK_GZ)
    add_compile_options(-gz)
    add_link_options(-gz)
  endif()
endif()
