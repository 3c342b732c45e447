set(CPACK_PACKAGE_NAME screeninterface)
set(CPACK_PACKAGE_VENDOR "ScreenInterface maintainers")
set(CPACK_PACKAGE_CONTACT "ScreenInterface maintainers <maintainers@users.noreply.c-seed-ba7fe74d.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console status screen for a printer")
set(CPACK_PACKAGE_DESCRIPTION "Reads the printer's figures from Screen_Interface.txt in the
working directory over and over, and after each reading clears the terminal and
draws a boxed panel with the local time, paper and ink, the current and next
user and the printer's state. The border is drawn in EUC-KR; on a UTF-8
terminal, luit shows it.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The runtime libraries come from what the binary links. clear comes from ncurses-bin, which
# every Debian system has; luit and its tables show the border on a UTF-8 terminal.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# luit is a package of its own from Debian 12 on, and needs no font tables there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "luit | x11-utils, luit | xfonts-encodings")
# Each package tells systemd of its unit; the feed's makes its user too. The scripts are
# installed with the modes Debian's policy gives them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SCREEN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/screeninterface/postinst;${PROJECT_SOURCE_DIR}/packaging/screeninterface/postrm")
set(CPACK_GENERATOR DEB)
# The same commit gives the same package, wherever and whenever it is built: the times in it are
# SOURCE_DATE_EPOCH, which PackageTime.cmake takes from the last commit when it is not set, and
# the folders it holds have the same modes whatever the umask.
set(CPACK_SCREEN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageTime.cmake")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The feed is a package of its own, so the screen's package keeps its dependencies: one .deb a
# component, the screen's named and described as before.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL screen)
set(CPACK_DEBIAN_SCREEN_PACKAGE_NAME screeninterface)
# CPack would put the one summary above each component's description; each description starts
# with its own summary line instead, which CPack takes when the summary is left at its default.
set(CPACK_DEBIAN_SCREEN_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
if(TARGET ScreenFeed)
  list(APPEND CPACK_COMPONENTS_ALL feed)
  set(CPACK_DEBIAN_FEED_PACKAGE_NAME screenfeed)
  set(CPACK_DEBIAN_FEED_DESCRIPTION "keeps the printer status screen in step with a printer
Asks a CUPS queue or a network printer over IPP for its state, supplies
and jobs (the printer behind a socket:// or lpd:// queue over SNMP, from
its Printer MIB), and keeps Screen_Interface.txt, the file that the screen
(package screeninterface) reads, in step with them: who is printing, how
far along, who is next, paper, ink and the printer's state.")
  set(CPACK_DEBIAN_FEED_PACKAGE_RECOMMENDS screeninterface)
  set(CPACK_DEBIAN_FEED_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/packaging/screenfeed/postinst;${PROJECT_SOURCE_DIR}/packaging/screenfeed/postrm")
endif()
include(CPack)
