# The test build of the 32-bit Windows program: the posix thread model, which
# GoogleTest needs. The shipped program is built beside it with the win32
# model (see Program-windows.cmake).
set(VELKUTRA_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
