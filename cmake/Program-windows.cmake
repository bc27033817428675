if(VELKUTRA_MINGW_THREADS STREQUAL "posix")
  # A test build: the shipped program must not carry the posix threads
  # library, so it is built in a tree of its own with the win32 thread model.
  include(ExternalProject)
  set(VELKUTRA_PROGRAM_FILE ${CMAKE_BINARY_DIR}/program/Velkutra.exe)
  ExternalProject_Add(velkutra_program
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/program
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DVELKUTRA_WERROR=${VELKUTRA_WERROR}
               -DBUILD_TESTING=OFF
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${VELKUTRA_PROGRAM_FILE}
    INSTALL_COMMAND "")
  return()
endif()

enable_language(RC)

# A GUI program for Windows 5.0 and later, large-address-aware, with its resources.
add_executable(velkutra WIN32 src/Velkutra.cpp res/Velkutra.rc)
set_target_properties(velkutra PROPERTIES OUTPUT_NAME Velkutra)
set_source_files_properties(res/Velkutra.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/res/Velkutra.ico;${CMAKE_CURRENT_SOURCE_DIR}/res/Velkutra.wav")
# The version record names the Windows program as it has stayed since 1.2.0.0:
# the releases since changed only the Linux program. Its maker, e-mail and web
# address are the project's one setting of them (Metadata.cmake).
set(VELKUTRA_WINDOWS_VERSION 1.2.0.0)
string(REPLACE "." ", " VELKUTRA_WINDOWS_VERSION_NUMBERS ${VELKUTRA_WINDOWS_VERSION})
string(REGEX MATCH "^[0-9]+\\.[0-9]+" VELKUTRA_WINDOWS_PRODUCT_VERSION ${VELKUTRA_WINDOWS_VERSION})
configure_file(res/Version.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/Version.h @ONLY)
target_include_directories(velkutra PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_options(velkutra PRIVATE
  -Wl,--major-os-version=5,--minor-os-version=0
  -Wl,--major-subsystem-version=5,--minor-subsystem-version=0
  -Wl,--large-address-aware)
target_link_libraries(velkutra PRIVATE velkutra_core)

# Shipped without symbols; they are kept beside it in Velkutra.debug, which a
# debugger finds through the debug link.
add_custom_command(TARGET velkutra POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:velkutra> $<TARGET_FILE_DIR:velkutra>/Velkutra.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_DIR:velkutra>/Velkutra.debug
          $<TARGET_FILE:velkutra>
  COMMENT "Stripping Velkutra.exe")
set(VELKUTRA_PROGRAM_FILE $<TARGET_FILE:velkutra>)
