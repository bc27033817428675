# Everything linked statically: no MinGW run-time DLL beside the program.
add_link_options(-static -static-libgcc -static-libstdc++)

add_library(velkutra_platform STATIC src/platform/windows/Platform.cpp)
target_include_directories(velkutra_platform PUBLIC src)
target_link_libraries(velkutra_platform PUBLIC winmm)
