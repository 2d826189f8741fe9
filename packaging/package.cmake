# The Debian package: `cpack -G DEB` in a build configured with the
# "package" preset (scripts/package). Installs what the install rules above
# name, under /usr.

# The package's changelog names the version it ships; one out of step with
# the project would publish a package that says it is something else.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^cofrix \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${changelog_head}', "
                      "but the project is version ${PROJECT_VERSION}: add an entry for it")
endif()

set(COFRIX_PACKAGE_MAINTAINER "cofrix developers <cofrix@mivrak.com>" CACHE STRING
    "Maintainer named in the Debian package")

# Debian wants the manual page and the changelog compressed, reproducibly.
find_program(COFRIX_GZIP gzip REQUIRED)
set(compressed ${CMAKE_BINARY_DIR}/compressed)
add_custom_command(
  OUTPUT ${compressed}/cofrix.1.gz ${compressed}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/cofrix.1
          ${CMAKE_CURRENT_LIST_DIR}/changelog ${compressed}
  COMMAND ${COFRIX_GZIP} -9nf ${compressed}/cofrix.1 ${compressed}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/cofrix.1 ${CMAKE_CURRENT_LIST_DIR}/changelog
  VERBATIM)
add_custom_target(cofrix_compressed_docs ALL
                  DEPENDS ${compressed}/cofrix.1.gz ${compressed}/changelog.gz)

install(FILES ${compressed}/cofrix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${compressed}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cofrix)
set(CPACK_PACKAGE_VENDOR "cofrix developers")
set(CPACK_PACKAGE_CONTACT ${COFRIX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encrypted files served through FUSE, authorized at every open")
set(CPACK_PACKAGE_DESCRIPTION
    "cofrix keeps sensitive files encrypted at rest in the standard age v1 format
and serves them, decrypted on demand, through one local FUSE filesystem.
Every open of a file's contents is authorized with the vault passphrase,
optionally remembered per file for a while, and recorded in an access log.
Its encrypt command moves a file into the vault and leaves a symbolic link in
its place, so programs keep using the old path.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${COFRIX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://cofrix.mivrak.com)
# Linked libraries come from dpkg-shlibdeps. Beside them: fusermount3 makes
# the mount, and libcurl is loaded only when an update is looked for.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, libcurl4")
# The dialog that asks for the passphrase, the other prompt, the desktop
# notices and the editor of `cofrix edit`.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity, pinentry-gnome3 | pinentry, libnotify-bin, vim")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
