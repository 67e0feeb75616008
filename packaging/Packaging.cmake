# What `cmake --install` adds beyond the program and its data directory, and
# the Debian package built from the same install rules with CPack.
include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvel.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME "mcp-quorvel")
set(CPACK_PACKAGE_VENDOR "mcp-quorvel developers")
set(CPACK_PACKAGE_CONTACT "mcp-quorvel developers <mcp-quorvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server: an AI agent's hands on a 1C:Enterprise host")
set(CPACK_PACKAGE_DESCRIPTION
    "Learns the host, keeps credential profiles in an encrypted store, drives the platform's command-line\n"
    "programs with dry runs and an audit log, and installs, configures and supervises the stack servers\n"
    "bundled with it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies come from the binary itself, except the three it
# opens on first use (downloads, archives, the desktop keyring); the stack
# servers need an interpreter with venv, and git is the fallback source of
# their trees.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.9), python3-venv, libcurl4, libarchive13, libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, gnome-keyring, dbus-user-session")
set(CPACK_STRIP_FILES ON)
include(CPack)
