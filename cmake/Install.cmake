# What is installed: the program, its man page, and the copyright and changelog that Debian's
# policy asks for; the package (Package.cmake) holds the same files.

# The man page and the changelog are installed compressed, as Debian's policy asks; -n leaves
# out the name and time, so that the same sources give the same bytes.
find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(source docs/ScreenInterface.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${name}.gz
                     COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/${source} > ${name}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND compressed ${PROJECT_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

include(GNUInstallDirs)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/screeninterface)
install(TARGETS ScreenInterface RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/ScreenInterface.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${docdir})

# The units that start the panel on a console and the feed for a printer, where Debian's systemd
# looks (/usr/lib/systemd/system), with the feed's user for systemd-sysusers.
set(unitdir lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/screeninterface@.service DESTINATION ${unitdir})
if(TARGET ScreenFeed)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/screenfeed@.service
                ${PROJECT_SOURCE_DIR}/packaging/screenfeed.service DESTINATION ${unitdir}
          COMPONENT feed)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/screenfeed.sysusers DESTINATION lib/sysusers.d
          RENAME screenfeed.conf COMPONENT feed)
endif()
