# The Windows cross build's libraries, in place of the Linux build's pkg-config and find_package
# results and under the same target names, so that the modules link the same way on both.
# The C libraries come static from packaging/windows/build_deps.sh (QUON_WINDOWS_DEPS); the
# header-only and source-only ones are Debian's own, taken from the build machine.
if(NOT QUON_WINDOWS_DEPS OR NOT EXISTS ${QUON_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "QUON_WINDOWS_DEPS must name the prefix packaging/windows/build_deps.sh "
    "prints (./dev build windows sets it)")
endif()

# The pseudo console declarations need Windows 10 1809's SDK level.
add_compile_definitions(NTDDI_VERSION=0x0A000006 _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX)
# One self-contained program: the C and C++ runtimes and winpthreads are linked in, so nothing
# has to be shipped beside the .exe.
add_link_options(-static -static-libgcc -static-libstdc++)

function(quon_windows_static_lib target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${QUON_WINDOWS_DEPS}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${QUON_WINDOWS_DEPS}/include)
endfunction()

quon_windows_static_lib(quon_zlib libz.a)
quon_windows_static_lib(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32
  user32)
# libssh2 is Debian 13's (packaging/libssh2/build_libssh2.sh), with OpenSSL and zlib as on Linux.
quon_windows_static_lib(PkgConfig::LIBSSH2 libssh2.a)
set_property(TARGET PkgConfig::LIBSSH2 PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto quon_zlib
  ws2_32)
quon_windows_static_lib(PkgConfig::LIBARCHIVE libarchive.a)
set_property(TARGET PkgConfig::LIBARCHIVE PROPERTY INTERFACE_LINK_LIBRARIES quon_zlib)
# Without it archive.h declares its functions as imported from a DLL.
set_property(TARGET PkgConfig::LIBARCHIVE PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)

# Header-only libraries from the build machine, each through a folder holding only its own
# headers: /usr/include itself would bring the build machine's C library headers along.
set(QUON_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
function(quon_host_headers target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  foreach(dir ${ARGN})
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: install the Debian package for ${target}")
    endif()
    file(MAKE_DIRECTORY ${QUON_HOST_INCLUDE})
    file(CREATE_LINK /usr/include/${dir} ${QUON_HOST_INCLUDE}/${dir} SYMBOLIC)
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
    ${QUON_HOST_INCLUDE} INTERFACE_INCLUDE_DIRECTORIES ${QUON_HOST_INCLUDE})
endfunction()
quon_host_headers(nlohmann_json::nlohmann_json nlohmann)
# Boost.Beast and Asio for browser mode's HTTP and WebSocket server (Debian's libboost-dev).
quon_host_headers(Boost::headers boost)
# Asio's own sockets, without its deprecated Windows XP fallbacks.
set_property(TARGET Boost::headers PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_ASIO_NO_DEPRECATED)

find_package(Threads REQUIRED)
