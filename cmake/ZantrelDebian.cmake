# The Debian packages of the SDK (packaging/debian/build_packages.py), from a native 64-bit
# tree configured for the prefix /usr (so that GNUInstallDirs gives the multiarch library
# folder) with the 32-bit server of the linux32 tree (ZANTREL_SERVER32_DIR):
#
#   cmake -S . -B build/deb -DCMAKE_INSTALL_PREFIX=/usr -DZANTREL_SERVER32_DIR=build/linux32/bin
#   cmake --build build/deb && cmake --build build/deb --target zantrel_debian_packages
#                                                      -> build/deb/debian/zantrel-sdk*_<version>_*.deb
#
# The tree is installed below a staging folder (DESTDIR) and every installed file goes into
# one package: the library and the server (zantrel-sdk, whose maintainer scripts register the
# server for the machine), the development files, the example programs, the INDI driver, the
# Python module, the documentation and the simulated instrument.  `lintian` checks them.
if(WIN32 OR NOT ZANTREL_CLIENT_SIDE OR NOT ZANTREL_SERVER32_DIR OR ZANTREL_SANITIZE)
  return()
endif()

set(_zantrel_deb_stage ${CMAKE_BINARY_DIR}/debian/stage)
set(_zantrel_deb_out ${CMAKE_BINARY_DIR}/debian)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  add_custom_target(zantrel_debian_packages
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_zantrel_deb_stage}
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${_zantrel_deb_stage} ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/debian/build_packages.py
      --stage ${_zantrel_deb_stage} --out ${_zantrel_deb_out} --version ${PROJECT_VERSION}
      --libdir ${CMAKE_INSTALL_LIBDIR} --idl ${PROJECT_SOURCE_DIR}/interface/IFZantrel.idl
      --license ${PROJECT_SOURCE_DIR}/LICENSE
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_zantrel_deb_stage}
    COMMENT "Building the Debian packages in ${_zantrel_deb_out}"
    VERBATIM)
else()
  add_custom_target(zantrel_debian_packages
    COMMAND ${CMAKE_COMMAND} -E echo "the Debian packages need a tree configured with -DCMAKE_INSTALL_PREFIX=/usr"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
