; The setup program's getting-started page, shown once the files are installed and before
; the finish page: a short text in a scrolling box (a licence page without the agreement),
; and on the finish page a box that opens the full guide.

!define MUI_PAGE_HEADER_TEXT "Getting started"
!define MUI_PAGE_HEADER_SUBTEXT "What to do first with the Zantrel SDK."
!define MUI_LICENSEPAGE_TEXT_TOP "The SDK is ready. Scroll down for its first steps."
!define MUI_LICENSEPAGE_TEXT_BOTTOM "The full guide, the documentation and the installation check are in the Start menu's Zantrel SDK folder."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "@ZANTREL_NSIS_GETTING_STARTED@"

!define MUI_FINISHPAGE_SHOWREADME ""
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open the guide Getting started on Windows"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION ZantrelOpenGuide

; The guide belongs to the documentation component, which may have been left out.  The
; setup program runs elevated: the running desktop shell opens the page, as the user, not a
; browser started with the administrator's rights.
Function ZantrelOpenGuide
  IfFileExists "$INSTDIR\@ZANTREL_NSIS_HTMLDIR@\windows.html" 0 +2
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\@ZANTREL_NSIS_HTMLDIR@\windows.html"'
FunctionEnd
