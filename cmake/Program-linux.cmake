add_executable(velkutra src/Velkutra.cpp)
target_link_libraries(velkutra PRIVATE velkutra_core)
