# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package of the Linux program, a zip of the Windows one.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME velkutra)
set(CPACK_PACKAGE_VENDOR "The Velkutra Project")
set(CPACK_PACKAGE_CONTACT "The Velkutra Project <velkutra@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "puts physical memory under pressure, once")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(VELKUTRA_PLATFORM STREQUAL "linux")
  install(TARGETS velkutra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/install)
  file(MAKE_DIRECTORY ${generated})
  # Debian keeps manual pages and change logs compressed, without time stamps.
  foreach(file velkutra.1 changelog)
    add_custom_command(OUTPUT ${generated}/${file}.gz
      COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/res/linux/${file} > ${generated}/${file}.gz
      DEPENDS res/linux/${file})
  endforeach()
  add_custom_target(install_files ALL DEPENDS ${generated}/velkutra.1.gz ${generated}/changelog.gz)

  install(FILES ${generated}/velkutra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES res/linux/velkutra.service res/linux/velkutra.timer DESTINATION lib/systemd/user)
  install(FILES res/linux/copyright ${generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velkutra)  # named after the package

  set(CPACK_GENERATOR DEB)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velkutra.example.org/")
  set(CPACK_PACKAGE_DESCRIPTION "Velkutra works out a share of the physical memory the process can have,
commits it in blocks of 1 MiB, writes every word so that the kernel must
back each page, then gives the blocks back, at most 1024 MiB at a time.
It shows no window and plays a short sound at start and end. It keeps a
tenth of memory free, offers itself first to any OOM killer, and comes
with systemd user units to run it every hour.")
else()
  install(PROGRAMS ${VELKUTRA_PROGRAM_FILE} DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  configure_file(res/windows/ReadMe.txt ${CMAKE_CURRENT_BINARY_DIR}/install/ReadMe.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/ReadMe.txt DESTINATION .)
  install(PROGRAMS scripts/windows/schedule.cmd DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()

include(CPack)
