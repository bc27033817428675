# Installs the systemd user units at install time, when the prefix is known
# (`cmake --install --prefix` may differ from the configured one): the service
# names the installed program by its absolute path, and both go where the
# user manager looks for that prefix.
#   /usr, /usr/local:  <prefix>/lib/systemd/user, as distributions do
#   any other prefix:  <prefix>/share/systemd/user, the XDG data folder form,
#                      which is ~/.local/share/systemd/user for ~/.local
# Set by the including install(CODE): VELKUTRA_UNIT_SOURCE, VELKUTRA_UNIT_BUILD,
# VELKUTRA_BINDIR.

# systemd reads C escapes in a command line and specifiers after %, so those
# are doubled; a path with blanks or quotes is quoted as one word.
function(velkutra_exec_word path out)
  string(REPLACE "%" "%%" word "${path}")
  if(word MATCHES "[ \t\"'\\\\]")
    string(REPLACE "\\" "\\\\" word "${word}")
    string(REPLACE "\"" "\\\"" word "${word}")
    set(word "\"${word}\"")
  endif()
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

# The folders under which a user manager looks in share/systemd/user.
function(velkutra_user_data_dirs out)
  if(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    set(dirs "$ENV{XDG_DATA_HOME}")
  else()
    set(dirs "$ENV{HOME}/.local/share")
  endif()
  if(DEFINED ENV{XDG_DATA_DIRS} AND NOT "$ENV{XDG_DATA_DIRS}" STREQUAL "")
    string(REPLACE ":" ";" system_dirs "$ENV{XDG_DATA_DIRS}")
  else()
    set(system_dirs /usr/local/share /usr/share)
  endif()
  set(${out} ${dirs} ${system_dirs} PARENT_SCOPE)
endfunction()

cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(unit_dir "${prefix}/lib/systemd/user")
else()
  set(unit_dir "${prefix}/share/systemd/user")
  velkutra_user_data_dirs(searched)
  set(found OFF)
  foreach(dir IN LISTS searched)
    cmake_path(SET dir NORMALIZE "${dir}")
    string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
    if(dir STREQUAL "${prefix}/share")
      set(found ON)
    endif()
  endforeach()
  if(NOT found)
    message(NOTICE "velkutra: the systemd user manager does not look in ${unit_dir}; "
                   "link the units into ~/.config/systemd/user to use the timer.")
  endif()
endif()

cmake_path(ABSOLUTE_PATH VELKUTRA_BINDIR BASE_DIRECTORY "${prefix}" NORMALIZE OUTPUT_VARIABLE bindir)
velkutra_exec_word("${bindir}/velkutra" VELKUTRA_EXEC)
configure_file("${VELKUTRA_UNIT_SOURCE}/velkutra.service.in" "${VELKUTRA_UNIT_BUILD}/velkutra.service" @ONLY)
file(INSTALL "${VELKUTRA_UNIT_BUILD}/velkutra.service" "${VELKUTRA_UNIT_SOURCE}/velkutra.timer"
     DESTINATION "${unit_dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
