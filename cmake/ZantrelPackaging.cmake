# The Windows setup program: CPack's NSIS generator over the Windows install layout (see
# ZantrelInstall.cmake).  The x86-64 tree packs the whole SDK, the 32-bit server of the i686
# tree included (ZANTREL_WIN32_DIR):
#
#   cmake --build build/win64 --target package      -> build/win64/installer/ZantrelSDK-<version>-win64.exe
#
# The setup program asks for elevation, shows the licence, installs the components below into
# "Program Files\Zantrel SDK", registers the server with its own "/RegServer", shows a short
# getting-started page, puts the Windows guide, the documentation, the licence, the
# installation check and the uninstaller into the Start menu, and adds an entry under
# Add/Remove Programs.  Its uninstaller runs
# "/UnregServer" first and then removes the files it installed, one by one, the shortcuts,
# and the folders it made once they are empty: files the user made in them stay.  Both run
# silently with /S.  The pages, texts and page script live in packaging/windows/.
if(NOT (WIN32 AND ZANTREL_CLIENT_SIDE))
  return()
endif()

set(ZANTREL_WINDOWS_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/windows)
set(_zantrel_nsis_dir ${CMAKE_BINARY_DIR}/packaging/nsis)
set(_zantrel_html_dir ${CMAKE_BINARY_DIR}/packaging/html)

# Folders of the install layout as the setup script writes them.
string(REPLACE "/" "\\" ZANTREL_NSIS_SERVERDIR "${ZANTREL_INSTALL_SERVERDIR}")
string(REPLACE "/" "\\" ZANTREL_NSIS_BINDIR "${CMAKE_INSTALL_BINDIR}")
string(REPLACE "/" "\\" ZANTREL_NSIS_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(ZANTREL_NSIS_HTMLDIR "${ZANTREL_NSIS_DOCDIR}\\html")

# The licence and the getting-started text with Windows line ends, for the setup program's
# text boxes and for Notepad; the licence is installed with the library.
set(ZANTREL_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${_zantrel_nsis_dir}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${ZANTREL_WINDOWS_PACKAGING}/getting_started.txt ${_zantrel_nsis_dir}/getting_started.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${_zantrel_nsis_dir}/LICENSE.txt DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

# The documentation as HTML pages (html_docs.py, over Debian's python3-markdown), beside the
# Markdown sources that ZantrelInstall.cmake installs; html/index.html is the contents.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_zantrel_markdown_python "")
foreach(python ${Python3_EXECUTABLE} /usr/bin/python3)
  # Debian's python3-markdown serves Debian's interpreter, which another python3 on the PATH
  # may hide.
  execute_process(COMMAND ${python} -c "import markdown" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing EQUAL 0)
    set(_zantrel_markdown_python ${python})
    break()
  endif()
endforeach()
if(_zantrel_markdown_python)
  file(GLOB _zantrel_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  set(_zantrel_html_pages "")
  foreach(page ${_zantrel_doc_pages})
    get_filename_component(name ${page} NAME_WE)
    if(name STREQUAL "README")
      set(name index)
    endif()
    list(APPEND _zantrel_html_pages ${_zantrel_html_dir}/${name}.html)
  endforeach()
  add_custom_command(OUTPUT ${_zantrel_html_pages}
    COMMAND ${_zantrel_markdown_python} ${ZANTREL_WINDOWS_PACKAGING}/html_docs.py ${_zantrel_html_dir} ${_zantrel_doc_pages}
    DEPENDS ${_zantrel_doc_pages} ${ZANTREL_WINDOWS_PACKAGING}/html_docs.py
    COMMENT "Writing the documentation as HTML pages"
    VERBATIM)
  add_custom_target(zantrel_html_docs ALL DEPENDS ${_zantrel_html_pages})
  install(FILES ${_zantrel_html_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/html COMPONENT Documentation)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/images DESTINATION ${CMAKE_INSTALL_DOCDIR}/html
    COMPONENT Documentation)
else()
  zantrel_optional_missing("python3-markdown not found: the Windows documentation is installed as Markdown only")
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

# The licence page, which the user accepts before anything is installed.
set(CPACK_RESOURCE_FILE_LICENSE ${_zantrel_nsis_dir}/LICENSE.txt)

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

# The Start menu folder: the Windows guide, the documentation, the licence, the installation
# check in a console that stays open, and the uninstaller (which CPack's template adds).  A
# shortcut is made only when its component put its file there; the uninstaller removes them all.
set(CPACK_NSIS_CREATE_ICONS_EXTRA [=[
  IfFileExists "$INSTDIR\@ZANTREL_NSIS_HTMLDIR@\windows.html" 0 +2
    CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Getting started on Windows.lnk" "$INSTDIR\@ZANTREL_NSIS_HTMLDIR@\windows.html"
  IfFileExists "$INSTDIR\@ZANTREL_NSIS_HTMLDIR@\index.html" 0 +2
    CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Documentation.lnk" "$INSTDIR\@ZANTREL_NSIS_HTMLDIR@\index.html"
  CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Licence.lnk" "$INSTDIR\@ZANTREL_NSIS_DOCDIR@\LICENSE.txt"
  IfFileExists "$INSTDIR\@ZANTREL_NSIS_BINDIR@\zantrel_check.exe" 0 +2
    CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Check the installation.lnk" "$SYSDIR\cmd.exe" '/k ""$INSTDIR\@ZANTREL_NSIS_BINDIR@\zantrel_check.exe" install"' "$INSTDIR\@ZANTREL_NSIS_BINDIR@\zantrel_check.exe"
]=])
string(CONFIGURE "${CPACK_NSIS_CREATE_ICONS_EXTRA}" CPACK_NSIS_CREATE_ICONS_EXTRA @ONLY)
set(CPACK_NSIS_DELETE_ICONS_EXTRA [=[
  Delete "$SMPROGRAMS\$MUI_TEMP\Getting started on Windows.lnk"
  Delete "$SMPROGRAMS\$MUI_TEMP\Documentation.lnk"
  Delete "$SMPROGRAMS\$MUI_TEMP\Licence.lnk"
  Delete "$SMPROGRAMS\$MUI_TEMP\Check the installation.lnk"
]=])

# The getting-started page comes between the installation and the finish page, where CPack's
# NSIS template has no hook: the setup script is made from a copy of the template that
# includes the page's script (getting_started.nsh) right before the finish page.
set(ZANTREL_NSIS_GETTING_STARTED ${_zantrel_nsis_dir}/getting_started.txt)
configure_file(${ZANTREL_WINDOWS_PACKAGING}/getting_started.nsh ${_zantrel_nsis_dir}/getting_started.nsh @ONLY)
set(_zantrel_cpack_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
file(READ ${_zantrel_cpack_template} _zantrel_template)
set(_zantrel_finish_page "  !insertmacro MUI_PAGE_FINISH\n")
string(FIND "${_zantrel_template}" "${_zantrel_finish_page}" _zantrel_at)
if(_zantrel_at EQUAL -1)
  message(FATAL_ERROR "${_zantrel_cpack_template} has no finish page line to put the getting-started page before")
endif()
string(REPLACE "${_zantrel_finish_page}"
  "  !include \"${_zantrel_nsis_dir}/getting_started.nsh\"\n${_zantrel_finish_page}"
  _zantrel_template "${_zantrel_template}")
file(WRITE ${_zantrel_nsis_dir}/template/NSIS.template.in "${_zantrel_template}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zantrel_cpack_template})
set(CPACK_MODULE_PATH ${_zantrel_nsis_dir}/template ${CMAKE_MODULE_PATH})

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
  DESCRIPTION "vkzantrel.h, the import libraries for MinGW and MSVC (VKZANTREL.lib) and the module definition, CMake and pkg-config packages, the external application's sources")
cpack_add_component(Examples DISPLAY_NAME "Example programs"
  DESCRIPTION "gratingconsole, postprocess_demo, rtprocess_demo and the instrument tool")
cpack_add_component(Simulated DISPLAY_NAME "Simulated instrument (simulation only)"
  DESCRIPTION "Stand-ins for the camera SDK, the grating SDK and the echelle engine, placed beside the programs and the server. For trying the SDK without an instrument: leave this out on a machine with a real Zantrel, whose libraries it would hide.")
cpack_add_component(Python DISPLAY_NAME "Python module"
  DESCRIPTION "The Python module zantrel and its example")
cpack_add_component(Documentation DISPLAY_NAME "Documentation"
  DESCRIPTION "The documentation as HTML pages (with its Markdown sources) and the guide Getting started on Windows")
