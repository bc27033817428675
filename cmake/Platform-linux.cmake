find_package(PkgConfig REQUIRED)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)

set(sound_source ${CMAKE_CURRENT_BINARY_DIR}/SoundData.cpp)
add_custom_command(
  OUTPUT ${sound_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/res/Velkutra.wav
          -DOUTPUT=${sound_source} -DSYMBOL=kSoundData -DSYMBOL_SIZE=kSoundSize
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/EmbedFile.cmake
  DEPENDS res/Velkutra.wav cmake/EmbedFile.cmake
  COMMENT "Embedding the sound")

add_library(velkutra_platform STATIC
  src/platform/linux/Platform.cpp
  src/platform/linux/Options.cpp
  src/platform/linux/KernelFile.cpp
  src/platform/linux/KernelFiles.cpp
  src/platform/linux/Process.cpp
  src/platform/linux/TrustedFolder.cpp
  src/platform/linux/desktop/BoxProcess.cpp
  src/platform/linux/desktop/PrivateFolders.cpp
  src/platform/linux/desktop/PipeWireClient.cpp
  src/platform/linux/desktop/PulseClient.cpp
  src/platform/linux/desktop/SessionBus.cpp
  src/platform/linux/desktop/SocketPeer.cpp
  src/platform/linux/desktop/Sound.cpp
  src/platform/linux/desktop/XDisplay.cpp
  src/platform/linux/instance/InstanceLock.cpp
  src/platform/linux/instance/LockFolders.cpp
  src/platform/linux/instance/OuterUser.cpp
  src/platform/linux/memory/Collapse.cpp
  src/platform/linux/memory/CommitLimit.cpp
  src/platform/linux/memory/HugePages.cpp
  src/platform/linux/memory/LinuxMemory.cpp
  src/platform/linux/memory/MemoryReport.cpp
  src/platform/linux/memory/MemoryLook.cpp
  src/platform/linux/memory/MemoryStatus.cpp
  src/platform/linux/memory/RunRegion.cpp
  src/platform/linux/memory/guard/KernelCounters.cpp
  src/platform/linux/memory/guard/PressureSigns.cpp
  src/platform/linux/memory/guard/WorkingSetGuard.cpp
  src/platform/linux/watch/JobWatch.cpp
  src/platform/linux/watch/TerminalLine.cpp
  ${sound_source})
target_include_directories(velkutra_platform PUBLIC src)
# --version answers with the project's one version.
target_compile_definitions(velkutra_platform PRIVATE
  VELKUTRA_VERSION="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
target_link_libraries(velkutra_platform PRIVATE PkgConfig::SDL2 ${CMAKE_DL_LIBS})
