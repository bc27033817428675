# Cross build of the 32-bit Windows program with Debian's MinGW-w64 (i686).
# The compilers come in two thread models. The program uses win32: it links
# no threads library, whose imports (GetTickCount64 and the vectored exception
# handlers) would keep it from starting on Windows 2000 and XP. The tests use
# posix (mingw-i686-tests.cmake), since GoogleTest needs std::mutex, which
# GCC 12 has only in that model.
if(NOT DEFINED VELKUTRA_MINGW_THREADS)
  set(VELKUTRA_MINGW_THREADS win32)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-${VELKUTRA_MINGW_THREADS})
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-${VELKUTRA_MINGW_THREADS})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_OBJCOPY i686-w64-mingw32-objcopy CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run as Windows programs under 32-bit Wine, in a prefix of the build's
# own, through scripts/wine32: here where the kernel runs 32-bit programs,
# otherwise in the emulated guest of this build tree.
set(VELKUTRA_WINE32_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(VELKUTRA_WINE32_RUN
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine32 --tree ${CMAKE_BINARY_DIR}
    env WINEPREFIX=${VELKUTRA_WINE32_PREFIX} WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELKUTRA_WINE32_RUN} wine)
