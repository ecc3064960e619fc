# `cmake --install` lays out the SDK for application developers.  Every tree installs what
# it built into the same layout, so the trees of one target installed into one prefix give
# the whole SDK.  The folders follow GNUInstallDirs (CMAKE_INSTALL_BINDIR, ..._LIBDIR, ...);
# with the default ones:
#
#   bin/                      example programs, zantrel_instrument_tool; on Windows VKZANTREL.DLL
#   include/                  vkzantrel.h
#   lib/                      the library (Linux) or its import library and .def (Windows)
#   lib/cmake/vkzantrel/      CMake package: find_package(vkzantrel) -> vkzantrel::vkzantrel
#   lib/pkgconfig/            vkzantrel.pc
#   lib/zantrel/server/       IFZantrel, IFZantrel.tlb and the engine it loads from beside itself
#   lib/zantrel/simulated/    stand-ins: camera SDK "VKMCD64D.DLL", grating SDK, engine "IFZantrel.dll"
#   lib/zantrel/python/       the Python module `zantrel`
#   share/doc/zantrel/        reference documentation
#   share/zantrel/examples/   sources of the external application and the Python example
#
# Each target is installed by the CMakeLists.txt that defines it, through the functions
# below; this file holds the folders, the run paths and what no target of this tree builds.
#
# On Linux the server and the engine are 32-bit programs built in their own tree; the 64-bit
# tree installs them from ZANTREL_SERVER32_DIR (ZANTREL_WIN32_DIR for the Windows x86-64 tree)
# when that is set, so one prefix holds everything.

include(GNUInstallDirs)

set(ZANTREL_INSTALL_SERVERDIR ${CMAKE_INSTALL_LIBDIR}/zantrel/server)
set(ZANTREL_INSTALL_SIMULATEDDIR ${CMAKE_INSTALL_LIBDIR}/zantrel/simulated)
set(ZANTREL_INSTALL_PYTHONDIR ${CMAKE_INSTALL_LIBDIR}/zantrel/python)
set(ZANTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vkzantrel)
set(ZANTREL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ZANTREL_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/zantrel/examples)

if(WIN32)
  set(ZANTREL_SERVER_PROGRAM IFZantrel.exe)
else()
  set(ZANTREL_SERVER_PROGRAM IFZantrel)
endif()
set(ZANTREL_ENGINE_FILE IFZantrel.dll)
set(ZANTREL_TYPELIB_FILE IFZantrel.tlb)
set(ZANTREL_CAMERA_FILE VKMCD64D.DLL)

# The bin folder of the tree that built the server for this one, if any: this tree then
# installs that server, its type library and its engine instead of its own.
set(ZANTREL_INSTALL_SERVER_FROM "")
if(ZANTREL_CLIENT_SIDE AND NOT WIN32 AND ZANTREL_SERVER32_DIR)
  set(ZANTREL_INSTALL_SERVER_FROM ${ZANTREL_SERVER32_DIR})
elseif(ZANTREL_CLIENT_SIDE AND WIN32 AND ZANTREL_WIN32_DIR)
  set(ZANTREL_INSTALL_SERVER_FROM ${ZANTREL_WIN32_DIR})
endif()

# The path from one installed folder to another, for run paths and package files.
function(_zantrel_relative_dir out from to)
  file(RELATIVE_PATH rel /prefix/${from} /prefix/${to})
  if(rel STREQUAL "")
    set(rel .)
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# Where a folder of bin/ or lib/ finds the stand-ins at run time (Linux).  The installed run
# path also serves the build tree (BUILD_WITH_INSTALL_RPATH): there everything lies in one
# bin folder, which the programs' lists reach through their leading $ORIGIN.  Without that,
# CMake pads the build tree's run path with empty entries to make room for the installed
# one, and the loader reads an empty entry as the current directory.  The library itself
# needs none of its own folder; its one entry serves the bare-name fallback search for
# "VKMCD64D.DLL" in an installed SDK and names no folder in the build tree, where that search
# must not find the stand-in beside the library.
_zantrel_relative_dir(_zantrel_lib_to_simulated ${CMAKE_INSTALL_LIBDIR} ${ZANTREL_INSTALL_SIMULATEDDIR})
_zantrel_relative_dir(_zantrel_bin_to_lib ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
_zantrel_relative_dir(_zantrel_bin_to_simulated ${CMAKE_INSTALL_BINDIR} ${ZANTREL_INSTALL_SIMULATEDDIR})
set(ZANTREL_RPATH_FROM_LIB "$ORIGIN/${_zantrel_lib_to_simulated}")
set(ZANTREL_RPATH_FROM_BIN "$ORIGIN:$ORIGIN/${_zantrel_bin_to_lib}:$ORIGIN/${_zantrel_bin_to_simulated}")
set(ZANTREL_RPATH_FROM_SIMULATED "$ORIGIN")

# install(CODE) that puts <file> of the installed folder <from> into the folder <to> as a
# relative link (a copy on Windows).
function(_zantrel_place_beside file from to component)
  set(source "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${from}/${file}")
  set(target_dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${to}")
  _zantrel_relative_dir(rel ${to} ${from}/${file})
  if(WIN32)
    set(make "file(COPY_FILE \"${source}\" \"${target_dir}/${file}\")")
  else()
    set(make "file(CREATE_LINK \"${rel}\" \"${target_dir}/${file}\" SYMBOLIC)")
  endif()
  install(CODE "
    file(MAKE_DIRECTORY \"${target_dir}\")
    file(REMOVE \"${target_dir}/${file}\")
    message(STATUS \"Installing: ${target_dir}/${file}\")
    ${make}" COMPONENT ${component})
endfunction()

# zantrel_install_program(target)
# A program of the SDK in bin/ (component Examples).  On Linux it finds the library and the
# stand-ins from its installed folder and, the same way, in the build tree.
function(zantrel_install_program target)
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${ZANTREL_RPATH_FROM_BIN}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Examples)
endfunction()

function(_zantrel_install_into_simulated target)
  install(TARGETS ${target}
    RUNTIME DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated
    LIBRARY DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated
    ARCHIVE DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated)
endfunction()

# zantrel_install_standin(target [BESIDE_PROGRAMS])
# A stand-in library that the client side's programs link or load, in the stand-ins'
# folder (component Simulated), where it finds its neighbours.  BESIDE_PROGRAMS links it
# into bin/ as well; on Windows every one of them goes there, since the loader finds a
# program's DLLs beside it.  The links belong to the stand-ins' component: a setup program
# without the simulation leaves those places to the real libraries.
function(zantrel_install_standin target)
  cmake_parse_arguments(S "BESIDE_PROGRAMS" "" "" ${ARGN})
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${ZANTREL_RPATH_FROM_SIMULATED}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  _zantrel_install_into_simulated(${target})
  if(S_BESIDE_PROGRAMS OR WIN32)
    _zantrel_place_beside("$<TARGET_FILE_NAME:${target}>" ${ZANTREL_INSTALL_SIMULATEDDIR}
      ${CMAKE_INSTALL_BINDIR} Simulated)
  endif()
endfunction()

# zantrel_install_engine(target)
# The engine stand-in, among the stand-ins, and a link to it (a copy on Windows) in the
# server's folder, from which the server loads "IFZantrel.dll"; a real engine replaces it.
function(zantrel_install_engine target)
  _zantrel_install_into_simulated(${target})
  _zantrel_place_beside("$<TARGET_FILE_NAME:${target}>" ${ZANTREL_INSTALL_SIMULATEDDIR}
    ${ZANTREL_INSTALL_SERVERDIR} Simulated)
endfunction()

# zantrel_install_library_package(target)
# The SDK library with its header, the export set vkzantrelTargets and the package files
# that find it: vkzantrelConfig.cmake (which includes the targets file), its version file
# and vkzantrel.pc.
function(zantrel_install_library_package target)
  # The camera SDK is looked up beside the application first and then by the system's
  # library search; the installed library searches the stand-ins' folder.
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${ZANTREL_RPATH_FROM_LIB}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${target} EXPORT vkzantrelTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT vkzantrelTargets NAMESPACE vkzantrel::
    DESTINATION ${ZANTREL_INSTALL_CMAKEDIR} COMPONENT Development)

  set(package_dir ${CMAKE_BINARY_DIR}/package)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vkzantrelConfig.cmake.in
    ${package_dir}/vkzantrelConfig.cmake
    INSTALL_DESTINATION ${ZANTREL_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_INCLUDEDIR ZANTREL_INSTALL_SERVERDIR
              ZANTREL_INSTALL_SIMULATEDDIR ZANTREL_INSTALL_PYTHONDIR
    NO_CHECK_REQUIRED_COMPONENTS_MACRO)
  write_basic_package_version_file(${package_dir}/vkzantrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${package_dir}/vkzantrelConfig.cmake ${package_dir}/vkzantrelConfigVersion.cmake
    DESTINATION ${ZANTREL_INSTALL_CMAKEDIR} COMPONENT Development)

  # pkg-config.  The prefix is taken relative to the .pc file, so the installed SDK can be
  # moved as a whole; the library's file names come from the target.
  _zantrel_relative_dir(pcdir_to_prefix ${ZANTREL_INSTALL_PKGCONFIGDIR} "")
  string(REGEX REPLACE "/$" "" pcdir_to_prefix "${pcdir_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vkzantrel.pc.in ${package_dir}/vkzantrel.pc.genex @ONLY)
  file(GENERATE OUTPUT ${package_dir}/vkzantrel.pc INPUT ${package_dir}/vkzantrel.pc.genex)
  install(FILES ${package_dir}/vkzantrel.pc
    DESTINATION ${ZANTREL_INSTALL_PKGCONFIGDIR} COMPONENT Development)
endfunction()

# --- What no target of this tree builds ----------------------------------------------------

if(ZANTREL_INSTALL_SERVER_FROM)
  # The server, its type library, its engine and the 32-bit zantrel_check of the other tree,
  # copied as they are.
  install(PROGRAMS ${ZANTREL_INSTALL_SERVER_FROM}/${ZANTREL_SERVER_PROGRAM}
    DESTINATION ${ZANTREL_INSTALL_SERVERDIR} COMPONENT Server)
  install(FILES ${ZANTREL_INSTALL_SERVER_FROM}/${ZANTREL_TYPELIB_FILE}
    DESTINATION ${ZANTREL_INSTALL_SERVERDIR} COMPONENT Server)
  install(PROGRAMS ${ZANTREL_INSTALL_SERVER_FROM}/zantrel_check${CMAKE_EXECUTABLE_SUFFIX}
    DESTINATION ${ZANTREL_INSTALL_SERVERDIR} COMPONENT Server)
  install(PROGRAMS ${ZANTREL_INSTALL_SERVER_FROM}/${ZANTREL_ENGINE_FILE}
    DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated)
  _zantrel_place_beside(${ZANTREL_ENGINE_FILE} ${ZANTREL_INSTALL_SIMULATEDDIR}
    ${ZANTREL_INSTALL_SERVERDIR} Simulated)
endif()

if(ZANTREL_CLIENT_SIDE)
  # The Python package: importable from the folder as it is (PYTHONPATH), and installable
  # from it with pip (pyproject.toml), which records the folder, so that the installed
  # package finds this SDK from any prefix.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zantrel
    DESTINATION ${ZANTREL_INSTALL_PYTHONDIR} COMPONENT Python
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${PROJECT_SOURCE_DIR}/python/pyproject.toml ${PROJECT_SOURCE_DIR}/python/setup.py
    ${PROJECT_SOURCE_DIR}/python/README.md
    DESTINATION ${ZANTREL_INSTALL_PYTHONDIR} COMPONENT Python)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/examples/
    DESTINATION ${ZANTREL_INSTALL_EXAMPLESDIR}/python COMPONENT Python
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

  # Reference documentation.
  file(GLOB _zantrel_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${_zantrel_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Documentation)
endif()
