# Cross build for 64-bit Windows with Debian's mingw-w64, POSIX-threads variant (std::thread and
# std::mutex need it). QUON_WINDOWS_DEPS is the prefix packaging/windows/build_deps.sh prints: the
# static zlib, OpenSSL, libssh2 and libarchive are found there and nowhere on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUON_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUON_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUON_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUON_MINGW_HOST}-windres)
set(CMAKE_AR ${QUON_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUON_MINGW_HOST}-ranlib CACHE FILEPATH "")

# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUON_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${QUON_MINGW_HOST})
if(QUON_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUON_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and try_run go through Wine when it is there.
find_program(QUON_WINE wine)
if(QUON_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUON_WINE})
endif()
