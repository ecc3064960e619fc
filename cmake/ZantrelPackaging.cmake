# The Windows setup program: CPack's NSIS generator over the Windows install layout (see
# ZantrelInstall.cmake).  The x86-64 tree packs the whole SDK, the 32-bit server of the i686
# tree included (ZANTREL_WIN32_DIR):
#
#   cmake --build build/win64 --target package      -> build/win64/installer/ZantrelSDK-<version>-win64.exe
#
# The setup program asks for elevation, installs the components below into
# "Program Files\Zantrel SDK", registers the server with its own "/RegServer", and puts an
# entry under Add/Remove Programs.  Its uninstaller runs "/UnregServer" first and then
# removes the files it installed, one by one, and the folders it made once they are empty:
# files the user made in them stay.  Both run silently with /S.
if(NOT (WIN32 AND ZANTREL_CLIENT_SIDE))
  return()
endif()

set(CPACK_GENERATOR NSIS)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME "Zantrel SDK")
set(CPACK_PACKAGE_VENDOR "Velko Technology")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zantrel echelle spectrograph SDK")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Zantrel SDK")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Zantrel SDK")
set(CPACK_PACKAGE_FILE_NAME "ZantrelSDK-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/installer)
set(CPACK_NSIS_PACKAGE_NAME "Zantrel SDK")
set(CPACK_NSIS_DISPLAY_NAME "Zantrel SDK ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_UNINSTALL_NAME "Uninstall")
set(CPACK_NSIS_MODIFY_PATH OFF)

# The server's folder as the setup script writes it.
string(REPLACE "/" "\\" ZANTREL_NSIS_SERVERDIR "${ZANTREL_INSTALL_SERVERDIR}")

# The server registers itself; a failure is shown (and skipped in a silent install) and
# leaves the exit code 2, the NSIS code for an aborted installation.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
  IfFileExists "$INSTDIR\@ZANTREL_NSIS_SERVERDIR@\IFZantrel.exe" 0 zantrel_no_server
    DetailPrint "Registering the Zantrel compatibility server"
    ExecWait '"$INSTDIR\@ZANTREL_NSIS_SERVERDIR@\IFZantrel.exe" /RegServer' $0
    StrCmp $0 "0" zantrel_no_server
      MessageBox MB_OK|MB_ICONEXCLAMATION "The Zantrel compatibility server could not be registered (exit code $0). Run $\"$INSTDIR\@ZANTREL_NSIS_SERVERDIR@\IFZantrel.exe$\" /RegServer as administrator." /SD IDOK
      SetErrorLevel 2
  zantrel_no_server:
]=])
string(CONFIGURE "${CPACK_NSIS_EXTRA_INSTALL_COMMANDS}" CPACK_NSIS_EXTRA_INSTALL_COMMANDS @ONLY)
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  IfFileExists "$INSTDIR\@ZANTREL_NSIS_SERVERDIR@\IFZantrel.exe" 0 zantrel_no_server
    DetailPrint "Unregistering the Zantrel compatibility server"
    ExecWait '"$INSTDIR\@ZANTREL_NSIS_SERVERDIR@\IFZantrel.exe" /UnregServer' $0
  zantrel_no_server:
]=])
string(CONFIGURE "${CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS}" CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS @ONLY)

# The i686 tree's own install gives the server, its type library and the engine, unless this
# tree already installs them from ZANTREL_WIN32_DIR.
get_filename_component(_zantrel_default_server_tree ${CMAKE_BINARY_DIR}/../win32 ABSOLUTE)
set(ZANTREL_SERVER_TREE ${_zantrel_default_server_tree} CACHE PATH
  "the i686 Windows build tree whose server the setup program carries")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
if(NOT ZANTREL_WIN32_DIR)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${ZANTREL_SERVER_TREE};${PROJECT_NAME};ALL;/")
endif()

set(CPACK_COMPONENTS_ALL Runtime Server Development Examples Simulated Python Documentation)
include(CPack)

cpack_add_component(Runtime DISPLAY_NAME "Library" REQUIRED
  DESCRIPTION "VKZANTREL.DLL, the 64-bit SDK library")
cpack_add_component(Server DISPLAY_NAME "Compatibility server" REQUIRED
  DESCRIPTION "IFZantrel.exe, the 32-bit COM server that hosts the echelle engine, with its type library; registered during setup")
cpack_add_component(Development DISPLAY_NAME "Development files"
  DESCRIPTION "vkzantrel.h, the import library and module definition, CMake and pkg-config packages, the external application's sources")
cpack_add_component(Examples DISPLAY_NAME "Example programs"
  DESCRIPTION "gratingconsole, postprocess_demo, rtprocess_demo and the instrument tool")
cpack_add_component(Simulated DISPLAY_NAME "Simulated instrument (simulation only)"
  DESCRIPTION "Stand-ins for the camera SDK, the grating SDK and the echelle engine, placed beside the programs and the server. For trying the SDK without an instrument: leave this out on a machine with a real Zantrel, whose libraries it would hide.")
cpack_add_component(Python DISPLAY_NAME "Python module"
  DESCRIPTION "The Python module zantrel and its example")
cpack_add_component(Documentation DISPLAY_NAME "Documentation"
  DESCRIPTION "The reference documentation")
