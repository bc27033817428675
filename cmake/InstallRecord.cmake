# Runs twice in an install, first and last (VELKUTRA_RECORD_STEP begin or end):
#  - the folders the install makes get their modes whatever the umask (mkdir
#    applies it to CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS);
#  - an install into its real place (no DESTDIR, so not a package's staging
#    folder) leaves <datadir>/velkutra/uninstall.cmake beside what it put
#    there, which removes exactly that: its files, and the folders it made
#    once they are empty. The build tree's install_manifest.txt is no record of
#    it: the next package build writes its own list there.
# Set by the including install(CODE): VELKUTRA_RECORD_FOLDERS (where files may
# go, relative to the prefix), VELKUTRA_RECORD_TEMPLATE, VELKUTRA_RECORD_DATADIR.

cmake_path(SET prefix NORMALIZE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")

if(VELKUTRA_RECORD_STEP STREQUAL "begin")
  # Every folder on the way to a destination that is not there yet.
  set(velkutra_missing_folders)
  foreach(relative IN LISTS VELKUTRA_RECORD_FOLDERS)
    cmake_path(ABSOLUTE_PATH relative BASE_DIRECTORY "${prefix}" NORMALIZE OUTPUT_VARIABLE folder)
    string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
    while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
      list(APPEND velkutra_missing_folders "${folder}")
      cmake_path(GET folder PARENT_PATH folder)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES velkutra_missing_folders)
  return()
endif()

set(record "${prefix}/${VELKUTRA_RECORD_DATADIR}/velkutra/uninstall.cmake")
if("$ENV{DESTDIR}" STREQUAL "")
  cmake_path(GET record PARENT_PATH folder)
  file(MAKE_DIRECTORY "${folder}")
endif()
set(made)
foreach(folder IN LISTS velkutra_missing_folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    list(APPEND made "${folder}")
  endif()
endforeach()
set(staged_folders)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  # A package's tree: the folders down to the prefix are the package's too
  # (CPack makes them before the install).
  cmake_path(SET staging NORMALIZE "$ENV{DESTDIR}/")
  set(folder "${prefix}")
  string(FIND "${folder}" "${staging}" at)
  while(at EQUAL 0 AND NOT "${folder}/" STREQUAL "${staging}")
    list(APPEND staged_folders "${folder}")
    cmake_path(GET folder PARENT_PATH folder)
    string(FIND "${folder}" "${staging}" at)
  endwhile()
endif()
if(made OR staged_folders)
  file(CHMOD ${made} ${staged_folders} DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endif()
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()

set(files ${CMAKE_INSTALL_MANIFEST_FILES} "${record}")
set(folders ${made})
# An install over an earlier one keeps the folders that one made.
if(EXISTS "${record}")
  file(STRINGS "${record}" earlier REGEX "^list\\(APPEND folders \\[==\\[.*\\]==\\]\\)$")
  foreach(line IN LISTS earlier)
    string(REGEX REPLACE "^list\\(APPEND folders \\[==\\[(.*)\\]==\\]\\)$" "\\1" folder "${line}")
    list(APPEND folders "${folder}")
  endforeach()
endif()
list(REMOVE_DUPLICATES files)
list(REMOVE_DUPLICATES folders)
set(RECORDED_PATHS "")
foreach(kind files folders)
  foreach(path IN LISTS ${kind})
    string(APPEND RECORDED_PATHS "list(APPEND ${kind} [==[${path}]==])\n")
  endforeach()
endforeach()
configure_file("${VELKUTRA_RECORD_TEMPLATE}" "${record}" @ONLY)
file(CHMOD "${record}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Uninstall with: cmake -P ${record}")
