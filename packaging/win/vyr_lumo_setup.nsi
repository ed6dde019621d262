; The Windows installer: vyr_ls.exe, vyr_lumoctl.exe and the configuration
; window vyr_lumo_config.exe into Program Files, the service registered
; (vyr_ls /install /silent) and started, a Start-menu entry for the window,
; and uninstall.exe, which stops and removes the service and the files and
; leaves the settings key HKEY_LOCAL_MACHINE\Software\Tolvar\VYR Lumo.
; Over an earlier installation the service is stopped, its files replaced
; and its registration kept (vyr_ls /install updates it), then started.
; /S runs either silently. The setup runs only with an administrator's
; rights, installs only into a Program Files folder, keeps a log in
; %ProgramData%\VYR Lumo\setup.log and ends with the codes deployment tools
; read: 0 done, 3010 done but a restart is needed, 1602 cancelled, 1603
; failed. Built by packaging/win/CMakeLists.txt with:
;   VERSION   the product's version (1.0.0)
;   OUTFILE   the installer to write
;   OUTNAME   its file name
;   BINDIR    the folder of the programs
;   WITH_CONFIG  defined when the window's program is built
;   TARGET_AMD64 defined for an installer of 64-bit programs (tests)
Unicode true
!ifdef TARGET_AMD64
  Target amd64-unicode
!endif
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "VYR Lumo"
!define SERVICE "vyr_lumo_service"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VYR Lumo"
!define MENU_FOLDER "$SMPROGRAMS\VYR Lumo"
!define MENU_ENTRY "Конфигурация сторожевого таймера.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
!ifdef TARGET_AMD64
  InstallDir "$PROGRAMFILES64\${PRODUCT}"
!else
  InstallDir "$PROGRAMFILES\${PRODUCT}"
!endif
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
; The version resource, as every program of the product has it.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "CompanyName" "Tolvar"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "LegalCopyright" "Tolvar"
VIAddVersionKey "OriginalFilename" "${OUTNAME}"
; Its manifest names Windows 7 to 11 as the systems it is written for.
ManifestSupportedOS {35138b9a-5d96-4fbd-8e2d-a2440225f93a} {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38} \
    {1f676c76-80e1-4239-95bb-83d0f6d0da78} {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Access rights and codes of the service control manager.
!define SC_MANAGER_CONNECT 0x0001
!define SERVICE_CHANGE_CONFIG 0x0002
!define SERVICE_QUERY_STATUS 0x0004
!define SERVICE_START 0x0010
!define SERVICE_STOP 0x0020
!define SERVICE_CONTROL_STOP 1
!define SERVICE_STOPPED 1
!define SERVICE_RUNNING 4
!define SERVICE_NO_CHANGE 0xffffffff
!define ERROR_SERVICE_DOES_NOT_EXIST 1060
!define ERROR_SERVICE_MARKED_FOR_DELETE 1072
; vyr_ls /install or /uninstall: the registration waits to be deleted.
!define VYR_LS_MARKED 3
; The setup's and the uninstaller's exit codes.
!define EXIT_RESTART_NEEDED 3010
!define EXIT_CANCELLED 1602
!define EXIT_FAILED 1603
!define NO_RIGHTS_TEXT "VYR Lumo Setup needs an administrator's rights: it installs a service and \
    writes under Program Files. Run it as an administrator (right-click, $\"Run as \
    administrator$\"), or from a command prompt opened that way."
!define MARKED_TEXT "The service ${SERVICE} is marked for deletion: it goes once every program \
    that has it open (the Services console is one) has closed it, at the latest when the \
    computer restarts."
; How long a stop or a start is waited for: 300 looks, 100 ms apart.
!define WAIT_LOOKS 300

; Asks the manager to stop or start the service and waits until it is in
; `wanted` state, 30 s at most. Pushes 1 when it is, 2 when the service is
; not registered, else 0.
!macro ServiceChange UN
Function ${UN}ServiceChange
  Exch $R0 ; wanted state
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R5 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p .R1'
  ${If} $R1 P<> 0
    System::Call 'advapi32::OpenServiceW(p R1, w "${SERVICE}", \
        i ${SERVICE_QUERY_STATUS}|${SERVICE_START}|${SERVICE_STOP}) p .R2 ?e'
    Pop $R4
    ${If} $R4 = ${ERROR_SERVICE_DOES_NOT_EXIST}
      StrCpy $R5 2
    ${EndIf}
    ${If} $R2 P<> 0
      ; SERVICE_STATUS: seven 32-bit fields, the state second.
      System::Call '*(&i28) p .R3'
      ${If} $R0 = ${SERVICE_RUNNING}
        System::Call 'advapi32::StartServiceW(p R2, i 0, p 0) i'
      ${Else}
        System::Call 'advapi32::ControlService(p R2, i ${SERVICE_CONTROL_STOP}, p R3) i'
      ${EndIf}
      StrCpy $R4 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatus(p R2, p R3) i .R5'
        ${If} $R5 = 0
          ${ExitDo}
        ${EndIf}
        System::Call '*$R3(i, i .R5)'
        ${If} $R5 = $R0
          StrCpy $R5 1
          ${ExitDo}
        ${EndIf}
        StrCpy $R5 0
        IntOp $R4 $R4 + 1
        ${If} $R4 >= ${WAIT_LOOKS}
          ${ExitDo}
        ${EndIf}
        Sleep 100
      ${Loop}
      System::Free $R3
      System::Call 'advapi32::CloseServiceHandle(p R2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p R1)'
  ${EndIf}
  StrCpy $R0 $R5
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro ServiceChange ""
!insertmacro ServiceChange "un."

; Pushes 1 when the service is registered but marked for deletion (deleted
; while a program held it open): the manager refuses even a change of
; nothing then. Else 0.
Function ServiceMarked
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R3 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p .R1'
  ${If} $R1 P<> 0
    System::Call 'advapi32::OpenServiceW(p R1, w "${SERVICE}", i ${SERVICE_CHANGE_CONFIG}) p .R2'
    ${If} $R2 P<> 0
      System::Call 'advapi32::ChangeServiceConfigW(p R2, i ${SERVICE_NO_CHANGE}, \
          i ${SERVICE_NO_CHANGE}, i ${SERVICE_NO_CHANGE}, p 0, p 0, p 0, p 0, p 0, p 0, p 0) \
          i .R4 ?e'
      Pop $R3 ; the last error
      ${If} $R4 = 0
      ${AndIf} $R3 = ${ERROR_SERVICE_MARKED_FOR_DELETE}
        StrCpy $R3 1
      ${Else}
        StrCpy $R3 0
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p R2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p R1)'
  ${EndIf}
  Pop $R4
  Exch $R3
  Exch 2
  Pop $R1
  Pop $R2
FunctionEnd

; The run's log: its lines are kept in the plug-ins folder while the setup
; runs and added at its end to ${LOG_FILE}, in the service's state folder,
; which vyr_ls /install makes with permissions that only administrators and
; the system may change. A setup refused for want of rights keeps none.
; $APPDATA: the ProgramData folder, in the context of all users.
!define STATE_FOLDER "$APPDATA\VYR Lumo"
!define LOG_FILE "${STATE_FOLDER}\setup.log"
Var RunLog

!macro Log TEXT
  Push "${TEXT}"
  Call WriteLog
!macroend
!define Log "!insertmacro Log"

Function WriteLog
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  DetailPrint "$R0"
  ${If} $RunLog != ""
    ${GetTime} "" "L" $R1 $R2 $R3 $R4 $R5 $R6 $R7
    FileWriteUTF16LE $RunLog "$R3-$R2-$R1 $R5:$R6:$R7  $R0$\r$\n"
  ${EndIf}
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Adds the run's lines to ${LOG_FILE} when the state folder is there.
Function KeepLog
  Push $R0
  Push $R1
  Push $R2
  ${If} $RunLog == ""
    Goto done
  ${EndIf}
  FileClose $RunLog
  StrCpy $RunLog ""
  ; Made by vyr_ls /install; where the setup ended before that, made here:
  ; the service checks it and sets its permissions at its start.
  ${IfNot} ${FileExists} "${STATE_FOLDER}\*.*"
    CreateDirectory "${STATE_FOLDER}"
  ${EndIf}
  FileOpen $R0 "$PLUGINSDIR\setup.log" r
  ClearErrors
  FileOpen $R1 "${LOG_FILE}" a
  ${If} ${Errors}
    FileClose $R0
    Goto done
  ${EndIf}
  FileSeek $R1 0 END $R2
  ${If} $R2 = 0
    FileWriteWord $R1 0xfeff ; UTF-16 LE
  ${EndIf}
  ${Do}
    ClearErrors
    FileReadUTF16LE $R0 $R2
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    FileWriteUTF16LE $R1 $R2
  ${Loop}
  FileClose $R0
  FileClose $R1
done:
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Pushes 1 when this process has an administrator's rights now (its token
; holds the Administrators group enabled: elevated), else 0.
Function HasAdministratorRights
  Push $R0
  Push $R1
  Push $R2
  StrCpy $R2 0
  System::Alloc 68 ; SECURITY_MAX_SID_SIZE
  Pop $R0
  ; WinBuiltinAdministratorsSid
  System::Call 'advapi32::CreateWellKnownSid(i 26, p 0, p R0, *i 68) i .R1'
  ${If} $R1 <> 0
    System::Call 'advapi32::CheckTokenMembership(p 0, p R0, *i .R2) i .R1'
    ${If} $R1 = 0
      StrCpy $R2 0
    ${EndIf}
  ${EndIf}
  System::Free $R0
  StrCpy $R0 $R2
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Pushes 1 when $INSTDIR, made a full path (".." and "." resolved), lies
; inside a Program Files folder, else 0. Elsewhere (say C:\VYR Lumo) the
; folder would inherit the rights of all users to change it, or be one a
; user made before, with files of theirs in it.
!macro InsideFolder PATH FOLDER RESULT
  StrLen $R1 "${FOLDER}\"
  StrCpy $R2 "${PATH}" $R1
  ${If} $R2 == "${FOLDER}\"
  ${AndIf} "${PATH}" != "${FOLDER}\"
    StrCpy ${RESULT} 1
  ${EndIf}
!macroend

Function InstDirInProgramFiles
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .R0, p 0) i .R1'
  StrCpy $R3 0
  ${If} $R1 > 0
  ${AndIf} $R1 < ${NSIS_MAX_STRLEN}
    !insertmacro InsideFolder $R0 $PROGRAMFILES32 $R3
    !insertmacro InsideFolder $R0 $PROGRAMFILES64 $R3
  ${EndIf}
  StrCpy $R0 $R3
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function .onInit
  SetShellVarContext all
  Call HasAdministratorRights
  Pop $0
  ${If} $0 <> 1
    MessageBox MB_ICONSTOP|MB_OK "${NO_RIGHTS_TEXT}" /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Quit
  ${EndIf}
  InitPluginsDir
  FileOpen $RunLog "$PLUGINSDIR\setup.log" w
  ${GetParameters} $0
  ${Log} "${PRODUCT} Setup ${VERSION}: $\"$EXEPATH$\" $0"
FunctionEnd

Function .onVerifyInstDir
  Call InstDirInProgramFiles
  Pop $0
  ${If} $0 <> 1
    Abort
  ${EndIf}
FunctionEnd

Function .onUserAbort
  ${Log} "Cancelled"
  SetErrorLevel ${EXIT_CANCELLED}
  Call KeepLog
FunctionEnd

Function .onInstFailed
  Call KeepLog
FunctionEnd

Function .onInstSuccess
  ${If} ${RebootFlag}
    ${Log} "Installed; a file in use is replaced when the computer restarts (exit code \
        ${EXIT_RESTART_NEEDED})"
    MessageBox MB_ICONINFORMATION|MB_OK "${PRODUCT} is installed. A program of it that was \
        running is replaced when the computer restarts: restart it soon." /SD IDOK
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${Else}
    ${Log} "Installed"
    SetErrorLevel 0
  ${EndIf}
  Call KeepLog
FunctionEnd

; Puts one program in place. One that runs (the window left open, a tool)
; cannot be replaced now: the new file waits beside it and takes its place
; when the computer restarts. A program that is ending (the service's, just
; stopped) is given 10 s to let go of its file first.
!macro InstallProgram NAME
  Delete "$INSTDIR\${NAME}.new"
  File "/oname=$INSTDIR\${NAME}.new" "${BINDIR}\${NAME}"
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\${NAME}"
    ${IfNot} ${Errors}
    ${OrIf} $1 >= 50
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
    Sleep 200
  ${Loop}
  Rename "$INSTDIR\${NAME}.new" "$INSTDIR\${NAME}"
  ${If} ${Errors}
    Rename /REBOOTOK "$INSTDIR\${NAME}.new" "$INSTDIR\${NAME}"
    ${Log} "$INSTDIR\${NAME} is in use: replaced when the computer restarts"
  ${Else}
    ${Log} "Installed $INSTDIR\${NAME}"
  ${EndIf}
!macroend

Section "${PRODUCT}"
  SetShellVarContext all
  Call InstDirInProgramFiles
  Pop $0
  ${If} $0 <> 1
    ${Log} "Refused the folder $INSTDIR: not inside a Program Files folder"
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} installs only into a Program Files folder \
        ($PROGRAMFILES or $PROGRAMFILES64), which only administrators may change; \
        $INSTDIR is not one. Nothing was changed." /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}
  ${Log} "Installing into $INSTDIR"
  ; A registration that waits to be deleted can be neither kept nor made
  ; anew: nothing is changed, and the administrator is told why.
  Call ServiceMarked
  Pop $0
  ${If} $0 = 1
    ${Log} "${SERVICE} is marked for deletion: nothing was changed; restart, then run again"
    MessageBox MB_ICONSTOP|MB_OK "${MARKED_TEXT}$\r$\n$\r$\nNothing was changed. \
        Restart the computer, then run this setup again." /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}
  ; The service of an earlier installation holds its program: stopped first.
  Push ${SERVICE_STOPPED}
  Call ServiceChange
  Pop $0
  ${If} $0 = 0
    ${Log} "${SERVICE} did not stop within 30 s: nothing was changed"
    MessageBox MB_ICONSTOP|MB_OK "The service ${SERVICE} did not stop within 30 s; nothing was \
        changed." /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}

  SetOutPath "$INSTDIR"
  !insertmacro InstallProgram vyr_ls.exe
  !insertmacro InstallProgram vyr_lumoctl.exe
  !insertmacro InstallProgram vyr_lumo_guard.exe
!ifdef WITH_CONFIG
  !insertmacro InstallProgram vyr_lumo_config.exe
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Registered, or an earlier registration kept and brought to this
  ; installation's program: never deleted, so that a program holding the
  ; service open cannot leave the computer without it. It also makes the
  ; service's state folder, or checks the one there.
  nsExec::ExecToStack '"$INSTDIR\vyr_ls.exe" /install /silent'
  Pop $0
  Pop $1
  ${If} $1 != ""
    ${Log} "vyr_ls /install: $1"
  ${EndIf}
  ${If} $0 = ${VYR_LS_MARKED}
    ${Log} "${SERVICE} is marked for deletion: restart, then run again"
    MessageBox MB_ICONSTOP|MB_OK "${MARKED_TEXT}$\r$\n$\r$\nRestart the computer, then run \
        this setup again." /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${ElseIf} $0 != 0
    ${Log} "vyr_ls /install failed ($0)"
    MessageBox MB_ICONSTOP|MB_OK "The service ${SERVICE} could not be registered ($0)." /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}
  ${Log} "Registered ${SERVICE}"

!ifdef WITH_CONFIG
  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\${MENU_ENTRY}" "$INSTDIR\vyr_lumo_config.exe"
!endif

  ; The entry of Apps & Features (Programs and Features).
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe,0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tolvar"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Push ${SERVICE_RUNNING}
  Call ServiceChange
  Pop $0
  ${If} $0 != 1
    ${Log} "${SERVICE} is registered but did not start"
    MessageBox MB_ICONSTOP|MB_OK \
        "The service ${SERVICE} is registered but did not start; see the Application event log." \
        /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}
  ${Log} "Started ${SERVICE}"
SectionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Function un.onUserAbort
  SetErrorLevel ${EXIT_CANCELLED}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Push ${SERVICE_STOPPED}
  Call un.ServiceChange
  Pop $0
  nsExec::ExecToLog '"$INSTDIR\vyr_ls.exe" /uninstall /silent'
  Pop $0
  ${If} $0 = ${VYR_LS_MARKED}
    MessageBox MB_ICONEXCLAMATION|MB_OK "${MARKED_TEXT}$\r$\n$\r$\nRestart the computer to \
        finish its removal, and before installing it again." /SD IDOK
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${ElseIf} $0 != 0
    DetailPrint "vyr_ls /uninstall failed ($0)"
    SetErrorLevel ${EXIT_FAILED}
  ${EndIf}

  Delete "${MENU_FOLDER}\${MENU_ENTRY}"
  RMDir "${MENU_FOLDER}"
  Delete "$INSTDIR\vyr_ls.exe"
  Delete "$INSTDIR\vyr_lumoctl.exe"
  Delete "$INSTDIR\vyr_lumo_guard.exe"
  Delete "$INSTDIR\vyr_lumo_config.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Left by a setup that found a program in use and a restart that has not
  ; come yet.
  Delete "$INSTDIR\vyr_*.exe.new"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The settings key stays: a later installation finds the set-up as it was.
SectionEnd
