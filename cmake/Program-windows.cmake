enable_language(RC)

# A GUI program for Windows 5.0 and later, large-address-aware, with its resources.
add_executable(velkutra WIN32 src/Velkutra.cpp res/Velkutra.rc)
set_target_properties(velkutra PROPERTIES OUTPUT_NAME Velkutra)
set_source_files_properties(res/Velkutra.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/res/Velkutra.ico;${CMAKE_CURRENT_SOURCE_DIR}/res/Velkutra.wav")
target_link_options(velkutra PRIVATE
  -Wl,--major-os-version=5,--minor-os-version=0
  -Wl,--major-subsystem-version=5,--minor-subsystem-version=0
  -Wl,--large-address-aware)
target_link_libraries(velkutra PRIVATE velkutra_core)
