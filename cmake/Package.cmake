# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package of the Linux program, a zip of the Windows one.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME velkutra)
set(CPACK_PACKAGE_VENDOR "The Velkutra Project")
# Whoever builds the package for others sets their own address with -D.
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "The Velkutra Project <${VELKUTRA_EMAIL}>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-shot tool that puts physical memory under pressure")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# Folders an install makes get these modes whatever the umask (a package
# built under umask 077 would otherwise hold 0700 folders); InstallRecord.cmake
# sets them, since mkdir applies the umask to them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(generated ${CMAKE_CURRENT_BINARY_DIR}/install)  # files made for the install
file(MAKE_DIRECTORY ${generated})

# A package is made of what ships and nothing else: the package target does not
# build everything (the tests, the benchmarks, the guest that runs 32-bit Wine),
# only `shipped`, which CPack builds before it installs.
set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY ON)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # the Makefiles' package target goes through install's
add_custom_target(shipped)
# Written as it stands into CPackConfig.cmake, hence the escaped quotes.
set(CPACK_INSTALL_COMMANDS "\\\"${CMAKE_COMMAND}\\\" --build \\\"${CMAKE_BINARY_DIR}\\\" --target shipped")

if(VELKUTRA_PLATFORM STREQUAL "linux")
  # First and last of the install: the record of what it made (InstallRecord.cmake).
  install(CODE "set(VELKUTRA_RECORD_FOLDERS \"${CMAKE_INSTALL_BINDIR};${CMAKE_INSTALL_MANDIR}/man1;\
lib/systemd/user;${CMAKE_INSTALL_DATAROOTDIR}/systemd/user;${CMAKE_INSTALL_DATAROOTDIR}/doc/velkutra;\
${CMAKE_INSTALL_DATADIR}/velkutra\")
set(VELKUTRA_RECORD_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake.in\")
set(VELKUTRA_RECORD_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(VELKUTRA_RECORD_STEP begin)")
  install(SCRIPT cmake/InstallRecord.cmake)
  install(TARGETS velkutra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian keeps manual pages and change logs compressed, without time stamps.
  foreach(file velkutra.1 changelog)
    add_custom_command(OUTPUT ${generated}/${file}.gz
      COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/res/linux/${file} > ${generated}/${file}.gz
      DEPENDS res/linux/${file})
  endforeach()
  add_custom_target(install_files ALL DEPENDS ${generated}/velkutra.1.gz ${generated}/changelog.gz)
  add_dependencies(shipped velkutra install_files)

  install(FILES ${generated}/velkutra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(CODE "set(VELKUTRA_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/res/linux\")
set(VELKUTRA_UNIT_BUILD \"${generated}\")
set(VELKUTRA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
  install(SCRIPT cmake/InstallUserUnits.cmake)
  install(FILES res/linux/copyright ${generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velkutra)  # named after the package
  install(CODE "set(VELKUTRA_RECORD_STEP end)")
  install(SCRIPT cmake/InstallRecord.cmake)

  set(CPACK_GENERATOR DEB)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xfonts-base, xfonts-intl-japanese")  # the warning box's text under X11
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/res/linux/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianArModes.cmake)
  # The install runs with the package's own prefix (not a staging folder),
  # so the service names /usr/bin/velkutra.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
  set(CPACK_PACKAGE_DESCRIPTION "Velkutra commits a share of the physical memory it may use (half unless
told otherwise) in blocks of 1 MiB, writes every page and gives it all back,
at most 1 GiB at a time, then exits. The kernel has to find that memory;
where memory is full, it takes it from the coldest page cache.

It is meant for a user without root whose machine or container has its
memory full of page cache: there a run leaves about a gigabyte free, most of
it in contiguous runs of 2 MiB. With plenty of free memory a run achieves
nothing, and where root is at hand the kernel's own drop_caches and
compact_memory do more, and faster.

It keeps a tenth of memory free, offers itself first to any OOM killer, and
comes with systemd user units that run it every hour at background priority.
Installing the package enables nothing.")
else()
  # Windows line ends for every text file; the read-me names the zip's version.
  set(README_TITLE "Velkutra ${CPACK_PACKAGE_VERSION} for Windows")
  string(LENGTH "${README_TITLE}" title_length)
  string(REPEAT "=" ${title_length} README_RULE)
  # No @NAME@ in the licence or the script, so they come through unchanged.
  configure_file(res/windows/ReadMe.txt ${generated}/ReadMe.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${generated}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(scripts/windows/schedule.cmd ${generated}/schedule.cmd @ONLY NEWLINE_STYLE CRLF)
  install(PROGRAMS ${VELKUTRA_PROGRAM_FILE} ${generated}/schedule.cmd DESTINATION .)
  if(TARGET velkutra_program)
    add_dependencies(shipped velkutra_program)
  else()
    add_dependencies(shipped velkutra)
  endif()
  install(FILES ${generated}/ReadMe.txt ${generated}/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()

include(CPack)
