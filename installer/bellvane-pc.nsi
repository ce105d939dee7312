; The installer of the BELLVANE PC agent for a shop PC (64-bit Windows),
; built by the Windows build (target "installer"):
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.25 -DAGENT_EXE=<bin>/bellvane-pc.exe
;            -DOUTFILE=<build>/installer/bellvane-pc-setup.exe bellvane-pc.nsi
;
; Parameters: /S (silent), /SERVER=https://host[:port] (the server of the
; first start, left in server-origin.txt beside the executable), /D=<folder>
; (last, unquoted; without it the folder of this user's earlier
; installation, else the default below). Exit codes: 0 done, 2 a /SERVER value that is not
; https://..., 3 a running agent that did not let go of its executable.
;
; An installation for the user who runs it, without elevation, in the
; user's own local application folder ($LOCALAPPDATA\Programs\BELLVANE PC):
; the start at log-on, the bellvanepc:// link, the start-menu folder and
; the entry in the installed programs are this user's (HKCU). The agent
; keeps its configuration (config.dpapi and its .tmp/.bak/.bak.tmp
; siblings) and its data folder beside the executable, and the self-update
; replaces the executable in place: the folder keeps the rights of the
; user's profile (the user, SYSTEM, Administrators), so no other standard
; account can change what this user's log-on starts or the configuration
; it reads. Nothing is written under Program Files or HKLM. An upgrade and
; the uninstaller touch none of those files.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef AGENT_EXE
  !error "define AGENT_EXE: the built bellvane-pc.exe"
!endif
!ifndef VERSION
  !error "define VERSION: the agent's version"
!endif
!ifndef OUTFILE
  !define OUTFILE "bellvane-pc-setup.exe"
!endif

!define PRODUCT "BELLVANE PC"
!define PUBLISHER "BELLVANE"
!define EXE "bellvane-pc.exe"
!define UNINSTALLER "uninstall.exe"
!define ORIGIN_FILE "server-origin.txt"
!define CLASS_KEY "Software\Classes\bellvanepc"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
!define SETUP_LINK "${PRODUCT} 설정.lnk"
!define START_LINK "${PRODUCT}.lnk"
!define UNINSTALL_LINK "${PRODUCT} 제거.lnk"
; The agent's tray window and the command id of its quit item (the tray's
; first command id, 1001, plus the quit item's place in the menu, 6).
!define TRAY_CLASS "BellVanePCTray"
!define TRAY_QUIT_COMMAND 1007
!define WM_COMMAND 0x0111
; How long a running agent gets to end before the installer gives up: in
; tenths of a second while it waits for the executable, in milliseconds for
; the process it asked to quit.
!define AGENT_STOP_TICKS 100
!define AGENT_STOP_MS 10000
!define SYNCHRONIZE 0x00100000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where this user's earlier installation is (its identity
; lives there), unless /D= says otherwise.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
ShowInstDetails show
ShowUninstDetails show
LoadLanguageFile "${NSISDIR}\Contrib\Language files\Korean.nlf"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1042 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1042 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1042 "FileDescription" "${PRODUCT} 설치"
VIAddVersionKey /LANG=1042 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1042 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1042 "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var ServerOrigin
Var ServerGiven

; Asks every agent whose tray this session shows to quit, the way its tray
; menu does, waits for its process to end, then until the executable in
; $INSTDIR can be replaced. Gives up after ten seconds: exit code 3.
!macro STOP_AGENT un
Function ${un}StopAgent
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $2 0
  ${Do}
    FindWindow $0 "${TRAY_CLASS}"
    ${If} $0 <> 0
      ${If} $2 > ${AGENT_STOP_TICKS}
        Goto stuck
      ${EndIf}
      DetailPrint "${PRODUCT}를 종료하는 중입니다"
      StrCpy $3 0
      System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r3) i'
      System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r3) p .r4'
      SendMessage $0 ${WM_COMMAND} ${TRAY_QUIT_COMMAND} 0 /TIMEOUT=2000
      ${If} $4 <> 0
        System::Call 'kernel32::WaitForSingleObject(p r4, i ${AGENT_STOP_MS}) i .r1'
        System::Call 'kernel32::CloseHandle(p r4)'
        ${If} $1 <> 0
          Goto stuck
        ${EndIf}
      ${Else}
        Sleep 100
      ${EndIf}
      IntOp $2 $2 + 10
      ${Continue}
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
      ${Break}
    ${EndIf}
    ; The executable is free once every process that runs it has ended.
    ClearErrors
    FileOpen $1 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 > ${AGENT_STOP_TICKS}
      Goto stuck
    ${EndIf}
    Sleep 100
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Return
stuck:
  MessageBox MB_OK|MB_ICONSTOP "실행 중인 ${PRODUCT}를 종료하지 못했습니다. 트레이 메뉴에서 종료한 뒤 다시 시도해주세요." /SD IDOK
  SetErrorLevel 3
  Quit
FunctionEnd
!macroend
!insertmacro STOP_AGENT ""
!insertmacro STOP_AGENT "un."

; The value of /SERVER= on the command line (up to the next blank) in
; $ServerOrigin, and $ServerGiven 1 when the option is there. (FileFunc's
; GetOptions ends a value at its first "/", which every URL has.)
Function ReadServerOption
  ${GetParameters} $0
  StrCpy $0 " $0"
  StrLen $1 $0
  StrCpy $2 0
  ${Do}
    ${If} $2 >= $1
      ${Break}
    ${EndIf}
    StrCpy $3 $0 9 $2
    ${If} $3 == " /SERVER="
      StrCpy $ServerGiven 1
      IntOp $2 $2 + 9
      ${Do}
        StrCpy $3 $0 1 $2
        ${If} $3 == ""
        ${OrIf} $3 == " "
          ${Break}
        ${EndIf}
        StrCpy $ServerOrigin "$ServerOrigin$3"
        IntOp $2 $2 + 1
      ${Loop}
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
FunctionEnd

Function .onInit
  SetShellVarContext current
  SetRegView 64
  Call ReadServerOption
  ${If} $ServerGiven == 1
    ; The scheme in lower case (as the agent writes it), and a host after it.
    StrCpy $1 $ServerOrigin 8
    StrLen $2 $ServerOrigin
    ${If} $1 S!= "https://"
    ${OrIf} $2 <= 8
      MessageBox MB_OK|MB_ICONSTOP "/SERVER에는 https://로 시작하는 서버 주소를 적어주세요: $ServerOrigin" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  SetShellVarContext current
  SetRegView 64
  Call StopAgent

  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; Only the executable: the configuration, its siblings, the server file
  ; and the data folder of an earlier installation stay as they are.
  File "/oname=${EXE}" "${AGENT_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ${If} $ServerGiven == 1
    ClearErrors
    FileOpen $0 "$INSTDIR\${ORIGIN_FILE}" w
    FileWrite $0 "$ServerOrigin$\r$\n"
    FileClose $0
    ${If} ${Errors}
      DetailPrint "${ORIGIN_FILE}를 쓰지 못했습니다"
    ${EndIf}
  ${EndIf}

  ; The bellvanepc:// link of the management web site, for this user.
  WriteRegStr HKCU "${CLASS_KEY}" "" "URL:${PRODUCT}"
  WriteRegStr HKCU "${CLASS_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${CLASS_KEY}\DefaultIcon" "" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${CLASS_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" --protocol "%1"'

  ; Start at this user's log-on.
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'

  CreateDirectory "${MENU_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\${START_LINK}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  CreateShortCut "${MENU_FOLDER}\${SETUP_LINK}" "$INSTDIR\${EXE}" "--setup" "$INSTDIR\${EXE}" 0
  CreateShortCut "${MENU_FOLDER}\${UNINSTALL_LINK}" "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetShellVarContext current
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  SetRegView 64
  Call un.StopAgent

  ; The executable and what the self-update may have left beside it. The
  ; configuration (config.dpapi, .tmp, .bak, .bak.tmp), the server file and
  ; the data folder carry this PC's identity and stay; so does the folder
  ; while they are in it.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${EXE}.update"
  Delete "$INSTDIR\${EXE}.updater.exe"
  Delete "$INSTDIR\${EXE}.previous"
  Delete "$INSTDIR\${EXE}.previous.tmp"
  Delete "$INSTDIR\${UNINSTALLER}"

  Delete "${MENU_FOLDER}\${START_LINK}"
  Delete "${MENU_FOLDER}\${SETUP_LINK}"
  Delete "${MENU_FOLDER}\${UNINSTALL_LINK}"
  RMDir "${MENU_FOLDER}"

  DeleteRegKey HKCU "${CLASS_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  RMDir "$INSTDIR"
SectionEnd
