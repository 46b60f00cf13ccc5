; The Windows installer: the VST3 bundle into the 64-bit Common Files folder every host
; searches, the Standalone into Program Files with a Start-menu shortcut, the third-party
; notices, and an uninstaller, registered in Add/Remove Programs, that removes exactly
; these files again.
;
; packaging/windows/package.sh builds it and passes, with -D:
;   PRODUCT_NAME COMPANY_NAME VERSION VERSION_QUAD COPYRIGHT   the plug-in's identity
;   BUNDLE STANDALONE NOTICES LICENCE OUT_FILE                 build paths

Unicode true
Target amd64-unicode
; zlib packs the two 22 MB images in 4 s into 34.6 MB; LZMA would save 6 MB but take
; 47 s on every build that changes them.
SetCompressor zlib
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_NAME}"
!define UNINSTALLER "Uninstall.exe"
!define PROGRAM "${PRODUCT_NAME}.exe"
!define VST3_DIR "$COMMONFILES64\VST3"
!define BUNDLE_DIR "${VST3_DIR}\${PRODUCT_NAME}.vst3"
!define MODULE_DIR "${BUNDLE_DIR}\Contents\x86_64-win"
!define RESOURCES_DIR "${BUNDLE_DIR}\Contents\Resources"
!define COMPANY_DIR "$PROGRAMFILES64\${COMPANY_NAME}"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME}.lnk"

Name "${PRODUCT_NAME} ${VERSION}"
BrandingText "${PRODUCT_NAME} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "${COMPANY_DIR}\${PRODUCT_NAME}"
; An upgrade goes where the earlier installation is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

!define MUI_ABORTWARNING
!define MUI_LICENSEPAGE_TEXT_TOP "${COPYRIGHT} ${PRODUCT_NAME} contains the software listed below under its own licence terms."
!insertmacro MUI_PAGE_LICENSE "${LICENCE}"
!define MUI_DIRECTORYPAGE_TEXT_TOP "The plug-in goes into the VST3 folder every host searches (${VST3_DIR}). Choose the folder for the Standalone program."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${COMPANY_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT_NAME} ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

; The program's folder once its files are gone, and the company's folder when it holds
; nothing else.
!macro RemoveProgramFolder DIR
    RMDir "${DIR}"
    ${GetParent} "${DIR}" $R1
    ${If} $R1 == "${COMPANY_DIR}"
        RMDir "${COMPANY_DIR}"
    ${EndIf}
!macroend

; Shortcuts for every user, the registry's 64-bit view.
Function .onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

Function un.onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

Section "Install"
    ; An earlier installation elsewhere is removed first, so an upgrade leaves one copy.
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R0 != ""
    ${AndIf} $R0 != $INSTDIR
    ${AndIf} ${FileExists} "$R0\${UNINSTALLER}"
        ExecWait '"$R0\${UNINSTALLER}" /S _?=$R0'
        Delete "$R0\${UNINSTALLER}"
        !insertmacro RemoveProgramFolder "$R0"
    ${EndIf}

    SetOutPath "${MODULE_DIR}"
    File "/oname=${PRODUCT_NAME}.vst3" "${BUNDLE}/Contents/x86_64-win/${PRODUCT_NAME}.vst3"
    SetOutPath "${RESOURCES_DIR}"
    File "${BUNDLE}/Contents/Resources/THIRD-PARTY-NOTICES.txt"

    SetOutPath "$INSTDIR"
    File "/oname=${PROGRAM}" "${STANDALONE}"
    File "${NOTICES}"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY_NAME}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ; In KiB, as Add/Remove Programs shows it.
    ${GetSize} "$INSTDIR" "/S=0K /G=0" $0 $1 $2
    ${GetSize} "${BUNDLE_DIR}" "/S=0K" $3 $1 $2
    IntOp $0 $0 + $3
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Only what the installer wrote; RMDir leaves a folder that holds anything else.
Section "Uninstall"
    Delete "${MODULE_DIR}\${PRODUCT_NAME}.vst3"
    Delete "${RESOURCES_DIR}\THIRD-PARTY-NOTICES.txt"
    RMDir "${MODULE_DIR}"
    RMDir "${RESOURCES_DIR}"
    RMDir "${BUNDLE_DIR}\Contents"
    RMDir "${BUNDLE_DIR}"
    RMDir "${VST3_DIR}"

    Delete "${SHORTCUT}"
    Delete "$INSTDIR\${PROGRAM}"
    Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
    Delete "$INSTDIR\${UNINSTALLER}"
    !insertmacro RemoveProgramFolder "$INSTDIR"

    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
