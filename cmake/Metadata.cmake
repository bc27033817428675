# Who makes Velkutra, set once for every package and the Windows version
# record: debian/control's Maintainer ("Name <address>") and, where the
# project has a page, its Homepage. A packager who builds for others sets
# their own there. Read at configure time, and again whenever it changes.
set(control ${PROJECT_SOURCE_DIR}/debian/control)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${control})

# The source stanza comes first, so the first of each field is its own.
file(STRINGS ${control} source_stanza REGEX "^(Maintainer|Homepage):")
set(VELKUTRA_MAINTAINER_NAME "")
set(VELKUTRA_EMAIL "")
set(VELKUTRA_URL "")
foreach(field IN LISTS source_stanza)
  if(field MATCHES "^Maintainer: *([^<>]*[^<> ]) *<([^<>@ ]+@[^<>@ ]+)>$" AND VELKUTRA_EMAIL STREQUAL "")
    set(VELKUTRA_MAINTAINER_NAME "${CMAKE_MATCH_1}")
    set(VELKUTRA_EMAIL "${CMAKE_MATCH_2}")
  elseif(field MATCHES "^Homepage: *(https://[^ ]+)$" AND VELKUTRA_URL STREQUAL "")
    set(VELKUTRA_URL "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(VELKUTRA_EMAIL STREQUAL "")
  message(FATAL_ERROR "${control}: no Maintainer field of the form 'Name <address>'")
endif()
