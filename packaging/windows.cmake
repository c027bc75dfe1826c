# SPDX-License-Identifier: MIT
# The Windows installer (NSIS) and zip, made by `cmake --build build-win
# --target package` from the install rules: Dravelsund.exe, dravelsundctl.exe
# beside it and, as text files Notepad opens, the README, the licence and the
# changelog; the README's pages (docs/*.md) and pictures in docs beside them.
# The installer puts the folder on the PATH.
install(TARGETS dravelsundctl RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)
# The pages and pictures the README links to, beside it as in the source.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . RENAME CHANGELOG.txt)

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_NAME Dravelsund)
set(CPACK_PACKAGE_VENDOR "Dravelsund developers")
set(CPACK_PACKAGE_FILE_NAME Dravelsund-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Program Files\Dravelsund, and a Start-menu folder of the same name.
set(CPACK_PACKAGE_INSTALL_DIRECTORY Dravelsund)
# The same entry under Apps and Features for every version, so that a newer
# one, whose installer removes the old first, replaces it.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Dravelsund)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_PACKAGE_EXECUTABLES Dravelsund "Dravelsund interfejs")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_PACKAGE_NAME "Dravelsund interfejs")
set(CPACK_NSIS_DISPLAY_NAME "Dravelsund interfejs")
set(CPACK_NSIS_INSTALLED_ICON_NAME Dravelsund.exe)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/icons/Dravelsund.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/icons/Dravelsund.ico)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_NSIS_COMPRESSOR lzma)
# dravelsundctl.exe by its bare name, as docs/windows.md writes it: the folder
# on the PATH, and off it again at uninstall (the template's own functions;
# its option page would look for a bin folder, which this layout has not). An
# install for all users (an administrator's, into Program Files) puts it on
# the system's PATH, so that every user of the machine has it, not only the
# account that approved the elevation; otherwise on the installing user's,
# where a PATH left empty goes with it. The uninstaller reads which from the
# uninstall entry. AddToPath looks for the folder in the installer's own
# environment, which an earlier install's PATH is still in when that install
# has just been uninstalled (an upgrade, or the same version again): the
# installer is given the PATH from the registry first.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  StrCmp $SV_ALLUSERS 'AllUsers' 0 path_chosen
    StrCpy $ADD_TO_PATH_ALL_USERS 1
    Push 'AddToPathAllUsers'
    Push '1'
    Call ConditionalAddToRegistry
  path_chosen:
  StrCmp $ADD_TO_PATH_ALL_USERS '1' 0 path_of_user
    ReadRegStr $0 HKLM 'SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session Manager\\\\Environment' 'PATH'
    Goto path_read
  path_of_user:
    ReadRegStr $0 HKCU 'Environment' 'PATH'
  path_read:
  StrCmp $0 '' 0 +2
    StrCpy $0 ';'
  StrCpy $1 'PATH'
  System::Call 'kernel32::SetEnvironmentVariable(t r1, t r0)'
  Push '$INSTDIR'
  Call AddToPath")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  Push '$INSTDIR'
  Call un.RemoveFromPath
  StrCmp $ADD_TO_PATH_ALL_USERS '1' path_removed
  ReadRegStr $0 HKCU 'Environment' 'PATH'
  StrCmp $0 '' 0 path_removed
    DeleteRegValue HKCU 'Environment' 'PATH'
  path_removed:")
# A 64-bit installer, into the 64-bit Program Files and registry: the stock
# template's 32-bit stub would land in "Program Files (x86)".
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
include(CPack)
