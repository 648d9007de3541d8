# libssh2 for the Linux build: the static library packaging/libssh2/build_libssh2.sh builds from
# Debian 13's source package, not Debian 12's own libssh2 1.10 (no rsa-sha2 logins, no
# certificates, no strict key exchange). It is linked under the target name pkg-config's result
# had, PkgConfig::LIBSSH2, so that the modules link it the same way on Linux and Windows.
#
# The prefix comes from QUON_LIBSSH2_PREFIX (the environment, as ./dev sets it, or the cache);
# without either, the script is asked which prefix the current source maps to, so a plain
# configure in a tree whose cache is filled works too.
set(QUON_LIBSSH2_PREFIX "" CACHE PATH
  "Prefix printed by packaging/libssh2/build_libssh2.sh (empty: ask the script)")
if(NOT "$ENV{QUON_LIBSSH2_PREFIX}" STREQUAL "")
  set(QUON_LIBSSH2_PREFIX "$ENV{QUON_LIBSSH2_PREFIX}" CACHE PATH "" FORCE)
elseif(NOT QUON_LIBSSH2_PREFIX)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../packaging/libssh2/build_libssh2.sh --prefix
    OUTPUT_VARIABLE _prefix ERROR_QUIET RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0 AND EXISTS "${_prefix}/.complete")
    # Kept, so that a re-run of the configure step that ninja starts finds the same library.
    set(QUON_LIBSSH2_PREFIX "${_prefix}" CACHE PATH "" FORCE)
  endif()
endif()
if(NOT QUON_LIBSSH2_PREFIX OR NOT EXISTS "${QUON_LIBSSH2_PREFIX}/.complete")
  message(FATAL_ERROR "libssh2 is not built: run packaging/libssh2/build_libssh2.sh (./dev does "
    "it) and configure with QUON_LIBSSH2_PREFIX set to the prefix it prints "
    "(now: '${QUON_LIBSSH2_PREFIX}')")
endif()
message(STATUS "libssh2: ${QUON_LIBSSH2_PREFIX}")

find_package(ZLIB REQUIRED)
add_library(PkgConfig::LIBSSH2 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBSSH2 PROPERTIES
  IMPORTED_LOCATION ${QUON_LIBSSH2_PREFIX}/lib/libssh2.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUON_LIBSSH2_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB")
