# What `cmake --install` puts where, and on Windows the zip CPack makes of it.
# The Debian package is built from debian/ (dpkg-buildpackage), which installs
# through these same rules.
include(GNUInstallDirs)

# Folders an install makes get these modes whatever the umask (a package
# built under umask 077 would otherwise hold 0700 folders); InstallRecord.cmake
# sets them, since mkdir applies the umask to them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(generated ${CMAKE_CURRENT_BINARY_DIR}/install)  # files made for the install
file(MAKE_DIRECTORY ${generated})

if(VELKUTRA_PLATFORM STREQUAL "linux")
  # First and last of the install: the record of what it made (InstallRecord.cmake).
  install(CODE "set(VELKUTRA_RECORD_FOLDERS \"${CMAKE_INSTALL_BINDIR};${CMAKE_INSTALL_MANDIR}/man1;\
lib/systemd/user;${CMAKE_INSTALL_DATAROOTDIR}/systemd/user;${CMAKE_INSTALL_DATADIR}/velkutra\")
set(VELKUTRA_RECORD_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake.in\")
set(VELKUTRA_RECORD_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(VELKUTRA_RECORD_STEP begin)")
  install(SCRIPT cmake/InstallRecord.cmake)
  install(TARGETS velkutra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Manual pages compressed, without a time stamp, as Debian keeps them.
  add_custom_command(OUTPUT ${generated}/velkutra.1.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/res/linux/velkutra.1 > ${generated}/velkutra.1.gz
    DEPENDS res/linux/velkutra.1)
  add_custom_target(install_files ALL DEPENDS ${generated}/velkutra.1.gz)

  install(FILES ${generated}/velkutra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(CODE "set(VELKUTRA_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/res/linux\")
set(VELKUTRA_UNIT_BUILD \"${generated}\")
set(VELKUTRA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
  install(SCRIPT cmake/InstallUserUnits.cmake)
  install(CODE "set(VELKUTRA_RECORD_STEP end)")
  install(SCRIPT cmake/InstallRecord.cmake)
else()
  set(CPACK_PACKAGE_NAME velkutra)
  set(CPACK_PACKAGE_VENDOR "${VELKUTRA_MAINTAINER_NAME}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  # A package is made of what ships and nothing else: the package target does not
  # build everything (the tests, the benchmarks, the guest that runs 32-bit Wine),
  # only `shipped`, which CPack builds before it installs.
  set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY ON)
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # the Makefiles' package target goes through install's
  add_custom_target(shipped)
  # Written as it stands into CPackConfig.cmake, hence the escaped quotes.
  set(CPACK_INSTALL_COMMANDS "\\\"${CMAKE_COMMAND}\\\" --build \\\"${CMAKE_BINARY_DIR}\\\" --target shipped")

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

  # The zip's entries are dated at the release, the newest entry of
  # debian/changelog, as dpkg-buildpackage dates the Debian package's, not at
  # the build: two builds give the same zip. A SOURCE_DATE_EPOCH given wins.
  find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
  set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${changelog} -S Timestamp
    OUTPUT_VARIABLE release_time OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${generated}/ReleaseTime.cmake
    "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${release_time})\nendif()\n")
  set(CPACK_PROJECT_CONFIG_FILE ${generated}/ReleaseTime.cmake)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
endif()
