# One step of the installed-SDK test (see CMakeLists.txt); run with cmake -P and
#   -DSTEP=<step> -DBUILD_DIR=<tree to install> -DWORK=<scratch folder> -DPYTHON=<python3>
#   -DPKG_CONFIG=<pkg-config> -DCXX=<C++ compiler> -DSERVER_EXPECTED=ON|OFF
cmake_minimum_required(VERSION 3.20)

set(PREFIX ${WORK}/prefix)
set(SERVER ${PREFIX}/lib/zantrel/server/IFZantrel)
set(INSTRUMENT ${WORK}/instrument)
set(CONFIG ${INSTRUMENT}/zantrel.cfg)
set(FRAME ${INSTRUMENT}/star.raw)

# Everything the programs of the SDK share lives in the scratch folder: the registry the
# server registers in, the endpoints of running servers, the temporary folder of the log,
# the EEPROM of the simulated camera.
set(ENV{ZWIN_REGISTRY_ROOT} ${WORK}/registry)
set(ENV{TMPDIR} ${WORK}/tmp)
set(ENV{VKMCD_SIM_EEPROM} ${WORK}/eeprom.bin)
# Running servers are found through sockets in the endpoint folder (any path length).
set(ENV{ZWIN_COM_ENDPOINT_DIR} ${WORK}/com)
# Nothing from the caller's environment may point the programs elsewhere.
unset(ENV{ZANTREL_LIBRARY})
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{PYTHONPATH})
unset(ENV{PKG_CONFIG_PATH})
file(MAKE_DIRECTORY ${WORK}/tmp)

# run(<what> COMMAND ... [EXPECT <regex>] [EXIT <code>]): the command must exit with the
# code (0 when not given) and print a match.
function(run what)
  cmake_parse_arguments(R "" "EXPECT;EXIT;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY ${WORK})
  endif()
  if(NOT DEFINED R_EXIT)
    set(R_EXIT 0)
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${what}: exit ${rc}\n${out}${err}")
  if(NOT rc STREQUAL R_EXIT)
    message(FATAL_ERROR "${what} failed (exit ${rc}, expected ${R_EXIT}): ${R_COMMAND}")
  endif()
  if(R_EXPECT AND NOT out MATCHES "${R_EXPECT}")
    message(FATAL_ERROR "${what}: the output does not show \"${R_EXPECT}\"")
  endif()
endfunction()

function(require_files)
  set(missing "")
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${PREFIX}/${file})
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "missing in the installed SDK: ${missing}")
  endif()
endfunction()

if(STEP STREQUAL "layout")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/tmp)
  run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  require_files(
    include/vkzantrel.h
    lib/cmake/vkzantrel/vkzantrelConfig.cmake
    lib/cmake/vkzantrel/vkzantrelConfigVersion.cmake
    lib/cmake/vkzantrel/vkzantrelTargets.cmake
    lib/pkgconfig/vkzantrel.pc
    lib/zantrel/simulated/VKMCD64D.DLL
    lib/zantrel/python/zantrel/__init__.py
    share/zantrel/examples/external_app/CMakeLists.txt
    share/zantrel/examples/python/first_light.py
    share/doc/zantrel/reference.md
    bin/zantrel_instrument_tool
    bin/indi_zantrel
    share/indi/indi_zantrel.xml
    bin/VKMCD64D.DLL)
  file(GLOB library ${PREFIX}/lib/libvkzantrel.so*)
  if(NOT library)
    message(FATAL_ERROR "missing in the installed SDK: lib/libvkzantrel.so")
  endif()
  if(SERVER_EXPECTED)
    require_files(lib/zantrel/server/IFZantrel lib/zantrel/server/IFZantrel.tlb
      lib/zantrel/server/IFZantrel.dll
      lib/zantrel/simulated/IFZantrel.dll)
  endif()
  # Nothing of the source or build tree may leak into the package files.
  file(GLOB targets_files RELATIVE ${PREFIX} ${PREFIX}/lib/cmake/vkzantrel/vkzantrelTargets*.cmake)
  foreach(file lib/cmake/vkzantrel/vkzantrelConfig.cmake lib/pkgconfig/vkzantrel.pc ${targets_files})
    file(READ ${PREFIX}/${file} text)
    get_filename_component(source_dir ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
    foreach(tree ${source_dir} ${BUILD_DIR})
      string(FIND "${text}" "${tree}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} refers to ${tree}")
      endif()
    endforeach()
  endforeach()

elseif(STEP STREQUAL "find_package")
  # The installed copy of the example: no path into the source tree.
  file(REMOVE_RECURSE ${WORK}/app)
  run("configure external_app" COMMAND ${CMAKE_COMMAND}
    -S ${PREFIX}/share/zantrel/examples/external_app -B ${WORK}/app
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
  run("build external_app" COMMAND ${CMAKE_COMMAND} --build ${WORK}/app)
  if(NOT EXISTS ${WORK}/app/VKMCD64D.DLL)
    message(FATAL_ERROR "vkzantrel_copy_runtime did not put VKMCD64D.DLL beside external_app")
  endif()

elseif(STEP STREQUAL "exported_targets")
  # A project of its own finds the SDK through the exported targets, in a copy of the
  # installed SDK moved elsewhere: the imported target must name the moved library, and the
  # program built against it must load it and call it.
  set(moved ${WORK}/moved/sdk)
  file(REMOVE_RECURSE ${WORK}/moved ${WORK}/consumer)
  file(MAKE_DIRECTORY ${WORK}/moved)
  file(COPY ${PREFIX}/ DESTINATION ${moved})
  file(MAKE_DIRECTORY ${WORK}/consumer/src)
  file(WRITE ${WORK}/consumer/src/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.20)
project(zantrel_consumer LANGUAGES CXX)
find_package(vkzantrel 1.0 REQUIRED CONFIG)
get_target_property(type vkzantrel::vkzantrel TYPE)
get_target_property(imported vkzantrel::vkzantrel IMPORTED)
if(NOT type STREQUAL "SHARED_LIBRARY" OR NOT imported)
  message(FATAL_ERROR "vkzantrel::vkzantrel is no imported shared library (${type})")
endif()
if(NOT EXISTS "${vkzantrel_DIR}/vkzantrelTargets.cmake")
  message(FATAL_ERROR "no vkzantrelTargets.cmake beside the package file in ${vkzantrel_DIR}")
endif()
get_target_property(library vkzantrel::vkzantrel LOCATION)
get_target_property(includes vkzantrel::vkzantrel INTERFACE_INCLUDE_DIRECTORIES)
foreach(path IN ITEMS "${library}" "${vkzantrel_LIBRARY}" ${includes})
  string(FIND "${path}" "${EXPECTED_PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "the package names ${path}, outside the SDK in ${EXPECTED_PREFIX}")
  endif()
endforeach()
add_executable(consumer main.cpp)
target_compile_features(consumer PRIVATE cxx_std_17)
target_link_libraries(consumer PRIVATE vkzantrel::vkzantrel)
vkzantrel_copy_runtime(consumer)
]=])
  file(WRITE ${WORK}/consumer/src/main.cpp [=[
#include <cstdio>

#include "vkzantrel.h"

int main() {
    int size = 0;
    const int result = ZantrelSpectrumMaxArraySize(&size);
    std::printf("ZantrelSpectrumMaxArraySize: %d\n", result);
    return result == ZANTREL_NOT_INITIALIZED ? 0 : 1;
}
]=])
  run("configure the consumer" COMMAND ${CMAKE_COMMAND} -S ${WORK}/consumer/src -B ${WORK}/consumer/build
    -DCMAKE_PREFIX_PATH=${moved} -DEXPECTED_PREFIX=${moved} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=Release)
  run("build the consumer" COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer/build)
  run("the consumer" COMMAND ${WORK}/consumer/build/consumer
    EXPECT "ZantrelSpectrumMaxArraySize: 20003")

elseif(STEP STREQUAL "pkg_config")
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is not installed")
  endif()
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs vkzantrel
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find vkzantrel")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  file(MAKE_DIRECTORY ${WORK}/pc)
  run("compile with pkg-config" COMMAND ${CXX} -std=c++17
    ${PREFIX}/share/zantrel/examples/external_app/main.cpp -o ${WORK}/pc/external_app ${flags})
  # The camera SDK goes beside the program, from the folder the .pc file names.
  execute_process(COMMAND ${PKG_CONFIG} --variable=simulateddir vkzantrel
    RESULT_VARIABLE rc OUTPUT_VARIABLE simulated OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${simulated}/VKMCD64D.DLL)
    message(FATAL_ERROR "vkzantrel.pc names no simulateddir holding VKMCD64D.DLL: '${simulated}'")
  endif()
  file(COPY ${simulated}/VKMCD64D.DLL DESTINATION ${WORK}/pc)
  # It loads and starts: without arguments it prints its usage and exits with 2.
  run("run without arguments" COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/lib
    ${WORK}/pc/external_app EXIT 2)

elseif(STEP STREQUAL "run_pkg_config_app")
  run("external_app built with pkg-config" COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/lib
    ${WORK}/pc/external_app ${CONFIG} ${FRAME} EXPECT "ZantrelGenerateSpectrum: 20002")

elseif(STEP STREQUAL "register_server")
  run("lay out the instrument folder"
    COMMAND ${PREFIX}/bin/zantrel_instrument_tool folder ${INSTRUMENT})
  run("render a frame" COMMAND ${PREFIX}/bin/zantrel_instrument_tool render star ${FRAME})
  run("IFZantrel /RegServer" COMMAND ${SERVER} /RegServer)

elseif(STEP STREQUAL "run_external_app")
  run("external_app" COMMAND ${WORK}/app/external_app ${CONFIG} ${FRAME}
    EXPECT "ZantrelGenerateSpectrum: 20002")
  # The diagnostic log lands in the temporary folder, as the documentation says.
  if(NOT EXISTS ${WORK}/tmp/vkzantrel.log)
    message(FATAL_ERROR "no vkzantrel.log in TMPDIR (${WORK}/tmp)")
  endif()
  file(READ ${WORK}/tmp/vkzantrel.log log)
  if(NOT log MATCHES "ZantrelInit" OR NOT log MATCHES "ZantrelShutdown")
    message(FATAL_ERROR "vkzantrel.log lacks the ZantrelInit and ZantrelShutdown records:\n${log}")
  endif()

elseif(STEP STREQUAL "run_python_example")
  set(ENV{PYTHONPATH} ${PREFIX}/lib/zantrel/python)
  run("first_light.py" COMMAND ${PYTHON} ${PREFIX}/share/zantrel/examples/python/first_light.py
    ${CONFIG} ${FRAME} EXPECT "points from")

elseif(STEP STREQUAL "unregister_server")
  run("IFZantrel /UnregServer" COMMAND ${SERVER} /UnregServer)
  # What the troubleshooting page tells for a server that is not registered.
  if(EXISTS ${WORK}/app/external_app)
    run("external_app without a registered server" COMMAND ${WORK}/app/external_app ${CONFIG} ${FRAME}
      EXIT 1 EXPECT "ZantrelInit: 20001 ZANTREL_ERROR")
  endif()

elseif(STEP STREQUAL "windows_layout")
  # The Windows steps keep a folder of their own: the native layout step starts by removing
  # WORK, and the two groups of steps may run at the same time.
  set(PREFIX ${WORK}-windows/prefix)
  file(REMOVE_RECURSE ${PREFIX})
  foreach(tree ${WIN64_TREE} ${WIN32_TREE})
    run("cmake --install ${tree}" COMMAND ${CMAKE_COMMAND} --install ${tree} --prefix ${PREFIX})
  endforeach()
  require_files(
    bin/VKZANTREL.DLL
    include/vkzantrel.h
    lib/vkzantrel.def
    lib/cmake/vkzantrel/vkzantrelConfig.cmake
    lib/pkgconfig/vkzantrel.pc
    lib/zantrel/server/IFZantrel.exe
    lib/zantrel/server/IFZantrel.tlb
    lib/zantrel/server/IFZantrel.dll
    lib/zantrel/simulated/IFZantrel.dll
    lib/zantrel/simulated/VKMCD64D.DLL
    lib/zantrel/python/zantrel/__init__.py
    bin/gratingconsole.exe
    bin/postprocess_demo.exe
    bin/rtprocess_demo.exe
    bin/VKMCD64D.DLL
    bin/QuillonCIF.dll)
  file(GLOB import_library ${PREFIX}/lib/lib*.dll.a)
  if(NOT import_library)
    message(FATAL_ERROR "missing in the installed Windows SDK: the import library lib/lib*.dll.a")
  endif()

elseif(STEP STREQUAL "windows_find_package")
  set(PREFIX ${WORK}-windows/prefix)
  file(REMOVE_RECURSE ${WORK}-windows/app)
  run("configure external_app for Windows" COMMAND ${CMAKE_COMMAND}
    -S ${PREFIX}/share/zantrel/examples/external_app -B ${WORK}-windows/app
    -DCMAKE_TOOLCHAIN_FILE=${MINGW64_TOOLCHAIN} -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_BUILD_TYPE=Release)
  run("build external_app for Windows" COMMAND ${CMAKE_COMMAND} --build ${WORK}-windows/app)
  foreach(file external_app.exe VKZANTREL.DLL VKMCD64D.DLL)
    if(NOT EXISTS ${WORK}-windows/app/${file})
      message(FATAL_ERROR "the Windows build of external_app lacks ${file}")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "unknown step ${STEP}")
endif()
