; The installer of the Windows programs: card-quillon.exe and cardq.exe into Program Files, a
; Start-menu entry, an optional shortcut in the Startup folder, the data folder asked for and
; kept in HKLM\SOFTWARE\Vashtorn\KM71\Setup "DataPath" (the 32-bit view the installation's
; other programs read), and an uninstaller. "/S" installs silently: the default folder, or the
; DataPath already set, which is then left as it is.
;   makensis -DBIN_DIR=<folder with the two programs> -DOUT_FILE=<installer> card-quillon.nsi
Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define PRODUCT "Card Quillon Utility"
!define VERSION "1.6.1.2"
!define SETUP_KEY "SOFTWARE\Vashtorn\KM71\Setup"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CardQuillon"
!define DEFAULT_DATA "c:kmdata"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Card Quillon"
RequestExecutionLevel admin
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" "Vashtorn"

Var DataFolder
Var DataFolderSet   ; 1 when the registry held a DataPath before this installation
Var DataField

!insertmacro MUI_PAGE_DIRECTORY
Page custom DataFolderPage DataFolderLeave
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetRegView 32
  StrCpy $DataFolderSet 0
  ClearErrors
  ReadRegStr $DataFolder HKLM "${SETUP_KEY}" "DataPath"
  ${If} ${Errors}
    StrCpy $DataFolder "${DEFAULT_DATA}"
  ${Else}
    StrCpy $DataFolderSet 1
  ${EndIf}
FunctionEnd

Function DataFolderPage
  !insertmacro MUI_HEADER_TEXT "Data folder" "The folder that holds the card tables"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "The folder of the tables cardquil, card and cardtype, as \
    the installation's other programs name it (a mapped drive or a UNC path for a shared folder):"
  Pop $0
  ${NSD_CreateText} 0 30u 100% 12u "$DataFolder"
  Pop $DataField
  nsDialogs::Show
FunctionEnd

Function DataFolderLeave
  ${NSD_GetText} $DataField $0
  ${If} $0 == ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "Please name the data folder."
    Abort
  ${EndIf}
  ${If} $0 != $DataFolder
    StrCpy $DataFolder $0
    StrCpy $DataFolderSet 0   ; a new choice is written
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\card-quillon.exe"
  File "${BIN_DIR}\cardq.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The shortcuts start the utility in the root of the system drive, so that the default data
  ; folder "c:kmdata" (kmdata under drive C's current directory) is C:\kmdata.
  StrCpy $0 $WINDIR 3
  SetOutPath $0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\card-quillon.exe"
  SetRegView 32
  ${If} $DataFolderSet == 0
    WriteRegStr HKLM "${SETUP_KEY}" "DataPath" "$DataFolder"
  ${EndIf}
  SetRegView 64
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vashtorn"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
SectionEnd

Section /o "Start at login" SecStartup
  SetShellVarContext all
  StrCpy $0 $WINDIR 3
  SetOutPath $0
  CreateShortcut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\card-quillon.exe"
SectionEnd

; The data folder setting stays: the installation's other programs read it too.
Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\card-quillon.exe"
  Delete "$INSTDIR\cardq.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
