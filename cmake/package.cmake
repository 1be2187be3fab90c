# What `cmake --install` puts under the prefix, and the Debian package CPack
# makes of it (scripts/package). The program looks for the highlighting
# module in <prefix>/lib/navri first.
install(TARGETS navri RUNTIME DESTINATION bin)
install(TARGETS navri_highlight LIBRARY DESTINATION lib/navri)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME navri)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "navri developers <navri@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fast native AI assistant for software work")
set(CPACK_PACKAGE_DESCRIPTION
    "An inline terminal chat, a scripted run and an HTTP service over any OpenAI-compatible model server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # navri_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Libraries linked in (SQLite, source-highlight and what it pulls in) are
# found by dpkg-shlibdeps; libcurl is opened at run time, and source-highlight
# reads its language files from its common package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libsource-highlight-common")
# libpq is opened only for a postgres:// session store; ripgrep speeds up search (grep otherwise).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpq5, ripgrep")
include(CPack)
