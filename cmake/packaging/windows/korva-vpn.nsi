; The Windows installer of Korva VPN (NSIS 3, 64-bit Unicode stub): installs the program for
; all users under Program Files with its Start-menu entry and an uninstaller. scripts/windows-
; installer makes it from the folder that `cmake --install` of the windows preset fills:
;   makensis -DVERSION=1.4.22 -DSOURCE=<install folder> -DOUTFILE=<installer.exe> korva-vpn.nsi
; "/S" installs silently, and so does "/s", with which the program's self-update runs it (NSIS
; itself knows only "/S"); a silent install starts the program when it is done.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "FileFunc.nsh"

!define PRODUCT "Korva VPN"
!define PROGRAM "KorvaVPN.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvaVPN"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "Korva VPN"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
    SetRegView 64
    SetShellVarContext all
    ; GetOptions compares without regard to case: "/s" as well as "/S".
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/S" $R1
    IfErrors +2
        SetSilent silent
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

; A running copy holds its files open: end it first (its cores go with it, through the job
; object; the next start puts back the system proxy it may have left set).
!macro EndRunningProgram
    nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${PROGRAM}'
    Pop $0
    Sleep 1000
!macroend

Section "Install"
    !insertmacro EndRunningProgram
    SetOutPath "$INSTDIR"
    SetOverwrite on
    File /r "${SOURCE}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korva VPN"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

    ; The self-update waits for this installer and then is gone: start the new version.
    IfSilent 0 +2
        Exec '"$INSTDIR\${PROGRAM}"'
SectionEnd

Section "Uninstall"
    !insertmacro EndRunningProgram
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    ; Everything the installer put there and what the program wrote beside itself (its core
    ; configurations, the sing-box log, a downloaded update).
    RMDir /r "$INSTDIR\lib_win"
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\tls"
    RMDir /r "$INSTDIR\imageformats"
    Delete "$INSTDIR\*.exe"
    Delete "$INSTDIR\*.dll"
    Delete "$INSTDIR\*.json"
    Delete "$INSTDIR\*.pem"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
