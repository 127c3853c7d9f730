; The Windows installer of DuskLedger Recorder (NSIS 3, 64-bit, Unicode),
; built by scripts/package-windows.sh, which passes:
;   VERSION    the recorder's version (recorder-version.json)
;   STAGE      the staged files: bin\ holds the programs, the files that
;              travel with them and every DLL they need
;   OUTFILE    the installer to write
;   PUBLISHER  the publisher shown in the list of installed programs
;   SIGN       optional: a command that signs the file named by %1 (the
;              uninstaller is signed with it before it is packed)
; A per-user installation: no administrator, the program in
; %LOCALAPPDATA%\Programs\DuskLedger Recorder, a Start-menu entry and an
; entry in the current user's list of installed programs. The uninstaller
; removes the program and keeps the recordings in
; %LOCALAPPDATA%\DuskLedger\Recorder.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!define APP_NAME "DuskLedger Recorder"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\DuskLedgerRecorder"
!define PROGRAM "duskledger-recorder.exe"
!define DATA_FOLDER "$LOCALAPPDATA\DuskLedger\Recorder"
!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "0.0.0.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP_NAME} ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${STAGE}\installer.ico"
!define MUI_UNICON "${STAGE}\installer.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\bin\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Open ${APP_NAME}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "${APP_NAME} will be removed from this computer. Your recorded Showdowns, evidence, archives and settings stay in $LOCALAPPDATA\DuskLedger\Recorder: delete that folder yourself if you want them gone."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${APP_NAME} has been removed"
!define MUI_FINISHPAGE_TEXT "Your recordings were kept in $LOCALAPPDATA\DuskLedger\Recorder. Installing ${APP_NAME} again picks them up where you left off."
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "DuskLedger Recorder" main
  SectionIn RO
  ; An earlier installation's program files go first (its data stays).
  RMDir /r "$INSTDIR\bin"
  SetOutPath "$INSTDIR\bin"
  File /r "${STAGE}\bin\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\bin\${PROGRAM}" "" "$INSTDIR\bin\${PROGRAM}" 0 \
    SW_SHOWNORMAL "" "Record your Quorvel Showdown runs"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  ; Only what the installer put here; the data folder is never touched.
  RMDir /r "$INSTDIR\bin"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DetailPrint "Your recordings were kept in ${DATA_FOLDER}."
SectionEnd
