# `cmake --install` lays out the SDK for application developers.  Every tree installs what
# it built into the same layout, so the trees of one target installed into one prefix give
# the whole SDK:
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
# On Linux the server and the engine are 32-bit programs built in their own tree; the 64-bit
# tree installs them from ZANTREL_SERVER32_DIR (ZANTREL_WIN32_DIR for the Windows x86-64 tree)
# when that is set, so one prefix holds everything.

set(ZANTREL_INSTALL_BINDIR bin)
set(ZANTREL_INSTALL_INCLUDEDIR include)
set(ZANTREL_INSTALL_LIBDIR lib)
set(ZANTREL_INSTALL_SERVERDIR lib/zantrel/server)
set(ZANTREL_INSTALL_SIMULATEDDIR lib/zantrel/simulated)
set(ZANTREL_INSTALL_PYTHONDIR lib/zantrel/python)
set(ZANTREL_INSTALL_CMAKEDIR lib/cmake/vkzantrel)
set(ZANTREL_INSTALL_PKGCONFIGDIR lib/pkgconfig)
set(ZANTREL_INSTALL_DOCDIR share/doc/zantrel)
set(ZANTREL_INSTALL_EXAMPLESDIR share/zantrel/examples)

if(WIN32)
  set(ZANTREL_SERVER_PROGRAM IFZantrel.exe)
else()
  set(ZANTREL_SERVER_PROGRAM IFZantrel)
endif()
set(ZANTREL_ENGINE_FILE IFZantrel.dll)
set(ZANTREL_TYPELIB_FILE IFZantrel.tlb)
set(ZANTREL_CAMERA_FILE VKMCD64D.DLL)

# install(CODE) that puts <file> of the folder <from> into the folder <to> as a relative
# link (a copy on Windows), when the file was installed.
function(_zantrel_place_beside file from to component)
  set(source "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${from}/${file}")
  set(target_dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${to}")
  file(RELATIVE_PATH rel /prefix/${to} /prefix/${from}/${file})
  if(WIN32)
    set(make "file(COPY_FILE \"${source}\" \"${target_dir}/${file}\")")
  else()
    set(make "file(CREATE_LINK \"${rel}\" \"${target_dir}/${file}\" SYMBOLIC)")
  endif()
  install(CODE "
    if(EXISTS \"${source}\")
      file(MAKE_DIRECTORY \"${target_dir}\")
      file(REMOVE \"${target_dir}/${file}\")
      message(STATUS \"Installing: ${target_dir}/${file}\")
      ${make}
    endif()" COMPONENT ${component})
endfunction()

# --- What the tree built -------------------------------------------------------------------

# All build-system targets of the tree, found by walking the processed directories.
function(_zantrel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zantrel_collect_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Targets of the given types whose source folder lies in one of the given folders (relative
# to the top of the source tree).
function(_zantrel_targets_in out)
  cmake_parse_arguments(A "" "" "FOLDERS;TYPES" ${ARGN})
  set(result)
  foreach(target IN LISTS ZANTREL_ALL_TARGETS)
    get_target_property(type ${target} TYPE)
    if(NOT type IN_LIST A_TYPES)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source_dir})
    foreach(folder IN LISTS A_FOLDERS)
      if(rel STREQUAL folder OR rel MATCHES "^${folder}/")
        list(APPEND result ${target})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

_zantrel_collect_targets(${CMAKE_SOURCE_DIR} ZANTREL_ALL_TARGETS)

set(_zantrel_shared_types SHARED_LIBRARY MODULE_LIBRARY)
_zantrel_targets_in(_zantrel_standin_targets
  FOLDERS simulated/camera-sdk simulated/grating-sdk TYPES ${_zantrel_shared_types})
_zantrel_targets_in(_zantrel_engine_targets
  FOLDERS simulated/echelle-engine TYPES ${_zantrel_shared_types})
_zantrel_targets_in(_zantrel_server_targets FOLDERS server TYPES EXECUTABLE)
_zantrel_targets_in(_zantrel_program_targets
  FOLDERS examples simulated/instrument indi TYPES EXECUTABLE)

# Where a folder of bin/ or lib/ finds the stand-ins at run time (Linux).  The installed run
# path also serves the build tree (BUILD_WITH_INSTALL_RPATH below): there everything lies in
# one bin folder, which the programs' lists reach through their leading $ORIGIN.  Without
# that, CMake pads the build tree's run path with empty entries to make room for the
# installed one, and the loader reads an empty entry as the current directory.  The library
# itself needs none of its own folder; its one entry serves the bare-name fallback search
# for "VKMCD64D.DLL" in an installed SDK and names no folder in the build tree, where that
# search must not find the stand-in beside the library.
set(_zantrel_rpath_from_lib "$ORIGIN/zantrel/simulated")
set(_zantrel_rpath_from_bin "$ORIGIN:$ORIGIN/../lib:$ORIGIN/../lib/zantrel/simulated")
set(_zantrel_rpath_from_simulated "$ORIGIN")

# --- The library, its header and its packages ----------------------------------------------

if(ZANTREL_CLIENT_SIDE)
  # The camera SDK is looked up beside the application first and then by the system's
  # library search; the installed library searches the stand-ins' folder.
  if(NOT WIN32)
    set_target_properties(vkzantrel PROPERTIES INSTALL_RPATH "${_zantrel_rpath_from_lib}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS vkzantrel
    RUNTIME DESTINATION ${ZANTREL_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${ZANTREL_INSTALL_LIBDIR} COMPONENT Runtime
    ARCHIVE DESTINATION ${ZANTREL_INSTALL_LIBDIR} COMPONENT Development)

  file(GLOB _zantrel_public_headers CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/sdk/frontend/include/*.h)
  install(FILES ${_zantrel_public_headers}
    DESTINATION ${ZANTREL_INSTALL_INCLUDEDIR} COMPONENT Development)

  # The module definition file of the Windows library (names and ordinals of the exports).
  if(WIN32)
    file(GLOB _zantrel_def_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sdk/frontend/*.def
         ${CMAKE_SOURCE_DIR}/sdk/frontend/src/*.def)
    install(FILES ${_zantrel_def_files}
      DESTINATION ${ZANTREL_INSTALL_LIBDIR} COMPONENT Development)
  endif()

  # CMake package.  The file names of the library come from the target itself, so the
  # package follows whatever name and version the library is built with.
  file(RELATIVE_PATH _zantrel_cmakedir_to_prefix /prefix/${ZANTREL_INSTALL_CMAKEDIR} /prefix)
  string(REGEX REPLACE "/$" "" _zantrel_cmakedir_to_prefix "${_zantrel_cmakedir_to_prefix}")
  if(WIN32)
    set(_zantrel_runtime_dir ${ZANTREL_INSTALL_BINDIR})
    set(_zantrel_implib "$<TARGET_LINKER_FILE_NAME:vkzantrel>")
  else()
    set(_zantrel_runtime_dir ${ZANTREL_INSTALL_LIBDIR})
    set(_zantrel_implib "")
  endif()
  set(_zantrel_package_dir ${CMAKE_BINARY_DIR}/package)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/vkzantrelConfig.cmake.in
    ${_zantrel_package_dir}/vkzantrelConfig.cmake.genex @ONLY)
  file(GENERATE OUTPUT ${_zantrel_package_dir}/vkzantrelConfig.cmake
    INPUT ${_zantrel_package_dir}/vkzantrelConfig.cmake.genex)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${_zantrel_package_dir}/vkzantrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${_zantrel_package_dir}/vkzantrelConfig.cmake
                ${_zantrel_package_dir}/vkzantrelConfigVersion.cmake
    DESTINATION ${ZANTREL_INSTALL_CMAKEDIR} COMPONENT Development)

  # pkg-config.  The prefix is taken relative to the .pc file, so the installed SDK can be
  # moved as a whole.
  file(RELATIVE_PATH _zantrel_pcdir_to_prefix /prefix/${ZANTREL_INSTALL_PKGCONFIGDIR} /prefix)
  string(REGEX REPLACE "/$" "" _zantrel_pcdir_to_prefix "${_zantrel_pcdir_to_prefix}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/vkzantrel.pc.in
    ${_zantrel_package_dir}/vkzantrel.pc.genex @ONLY)
  file(GENERATE OUTPUT ${_zantrel_package_dir}/vkzantrel.pc
    INPUT ${_zantrel_package_dir}/vkzantrel.pc.genex)
  install(FILES ${_zantrel_package_dir}/vkzantrel.pc
    DESTINATION ${ZANTREL_INSTALL_PKGCONFIGDIR} COMPONENT Development)

  # The Python module and the examples' sources.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/zantrel
    DESTINATION ${ZANTREL_INSTALL_PYTHONDIR} COMPONENT Python
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/examples/
    DESTINATION ${ZANTREL_INSTALL_EXAMPLESDIR}/python COMPONENT Python
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/external_app/
    DESTINATION ${ZANTREL_INSTALL_EXAMPLESDIR}/external_app COMPONENT Development)

  # Reference documentation.
  file(GLOB _zantrel_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
  install(FILES ${_zantrel_docs} DESTINATION ${ZANTREL_INSTALL_DOCDIR} COMPONENT Documentation)
endif()

# --- Example programs and tools -------------------------------------------------------------

if(NOT ZANTREL_CLIENT_SIDE)
  set(_zantrel_program_targets "")
endif()
foreach(target IN LISTS _zantrel_program_targets)
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_zantrel_rpath_from_bin}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${ZANTREL_INSTALL_BINDIR} COMPONENT Examples)
endforeach()

# --- Stand-ins: camera and grating SDKs ----------------------------------------------------

foreach(target IN LISTS _zantrel_standin_targets)
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_zantrel_rpath_from_simulated}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${target}
    RUNTIME DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated
    LIBRARY DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated
    ARCHIVE DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated)
endforeach()

# The copies (links) of the stand-ins beside the programs and the server belong to the
# stand-ins' component: a setup program without the simulation leaves those places to the
# real libraries.
# The example programs take the camera SDK from their own folder (the library looks for
# "VKMCD64D.DLL" beside the executable; on Windows every linked DLL is found there).
if(ZANTREL_CLIENT_SIDE AND _zantrel_program_targets)
  foreach(target IN LISTS _zantrel_standin_targets)
    get_target_property(_zantrel_output ${target} OUTPUT_NAME)
    get_target_property(_zantrel_suffix ${target} SUFFIX)
    if(WIN32 OR "${_zantrel_output}${_zantrel_suffix}" STREQUAL ZANTREL_CAMERA_FILE)
      _zantrel_place_beside("$<TARGET_FILE_NAME:${target}>" ${ZANTREL_INSTALL_SIMULATEDDIR}
        ${ZANTREL_INSTALL_BINDIR} Simulated)
    endif()
  endforeach()
endif()

# The stand-ins' headers: the camera and grating SDK functions the examples call, the
# simulation controls, and what the engine's records mean.
if(ZANTREL_CLIENT_SIDE)
  file(GLOB _zantrel_standin_headers CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/simulated/camera-sdk/include/*.h
    ${CMAKE_SOURCE_DIR}/simulated/grating-sdk/include/*.h
    ${CMAKE_SOURCE_DIR}/simulated/echelle-engine/include/*.h)
  install(FILES ${_zantrel_standin_headers}
    DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR}/include COMPONENT Simulated)
endif()

# --- The server, its type library and the engine --------------------------------------------

# The server loads "IFZantrel.dll" from its own folder.  The stand-in lives among the
# stand-ins; the server's folder gets a link to it (a copy on Windows), which a real engine
# replaces.
function(_zantrel_engine_beside_server)
  _zantrel_place_beside(${ZANTREL_ENGINE_FILE} ${ZANTREL_INSTALL_SIMULATEDDIR}
    ${ZANTREL_INSTALL_SERVERDIR} Simulated)
endfunction()

# The bin folder of the tree that built the server for this one, if any.
set(_zantrel_server_bin "")
if(ZANTREL_CLIENT_SIDE AND NOT WIN32 AND ZANTREL_SERVER32_DIR)
  set(_zantrel_server_bin ${ZANTREL_SERVER32_DIR})
elseif(ZANTREL_CLIENT_SIDE AND WIN32 AND ZANTREL_WIN32_DIR)
  set(_zantrel_server_bin ${ZANTREL_WIN32_DIR})
endif()

if(_zantrel_server_bin)
  # Files of the other tree: copied as they are (they are not this tree's targets).
  install(PROGRAMS ${_zantrel_server_bin}/${ZANTREL_SERVER_PROGRAM}
    DESTINATION ${ZANTREL_INSTALL_SERVERDIR} COMPONENT Server)
  install(FILES ${_zantrel_server_bin}/${ZANTREL_TYPELIB_FILE}
    DESTINATION ${ZANTREL_INSTALL_SERVERDIR} COMPONENT Server)
  install(PROGRAMS ${_zantrel_server_bin}/${ZANTREL_ENGINE_FILE}
    DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated)
  _zantrel_engine_beside_server()
elseif(ZANTREL_SERVER_SIDE)
  foreach(target IN LISTS _zantrel_server_targets)
    install(TARGETS ${target} RUNTIME DESTINATION ${ZANTREL_INSTALL_SERVERDIR} COMPONENT Server)
  endforeach()
  install(FILES ${ZANTREL_BIN_DIR}/${ZANTREL_TYPELIB_FILE}
    DESTINATION ${ZANTREL_INSTALL_SERVERDIR} COMPONENT Server)
  foreach(target IN LISTS _zantrel_engine_targets)
    install(TARGETS ${target}
      RUNTIME DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated
      LIBRARY DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated
      ARCHIVE DESTINATION ${ZANTREL_INSTALL_SIMULATEDDIR} COMPONENT Simulated)
  endforeach()
  _zantrel_engine_beside_server()
endif()

# --- Reference documentation -----------------------------------------------------------------

# `cmake --build <tree> --target zantrel_docs` regenerates docs/reference.md and
# docs/simulated.md from the headers' comments.
if(ZANTREL_CLIENT_SIDE AND NOT TARGET zantrel_docs)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_custom_target(zantrel_docs
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/docs/gen_reference.py
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "Generating the reference pages in docs/"
      VERBATIM)
  endif()
endif()
