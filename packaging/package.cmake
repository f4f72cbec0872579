# Installation layout and the Debian package. Included from the top-level CMakeLists.txt after
# the targets exist; the programs' own install rules sit next to their targets.
#
#   cmake --build build && (cd build && cpack -G DEB)   # gives orderloader_<version>_<arch>.deb

install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql ${PROJECT_SOURCE_DIR}/app.yml.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/orderloader)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The units name /usr/bin in ExecStart, which is where the package puts the programs. A plain
# `cmake --install` into another prefix would leave units pointing at nothing, so they belong to
# a component that only the package (or an explicit --component systemd) installs.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/orderloader.service
              ${CMAKE_CURRENT_LIST_DIR}/systemd/orderloader-basic.service
        DESTINATION lib/systemd/system COMPONENT systemd EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orderloader)
set(CPACK_PACKAGE_VENDOR "orderloader developers")
set(CPACK_PACKAGE_CONTACT "orderloader developers <orderloader@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loads sales-order CSV files into MariaDB/MySQL")
set(CPACK_PACKAGE_DESCRIPTION
    "orderloader picks CSV order files from an inbox on a cron schedule, checks every order\n"
    "against the reference data in the database, stores the accepted orders, archives the files\n"
    "and mails the reasons for rejected orders. orderloader-basic is the ingestion-only variant.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Everything the default install gives, plus the units.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};systemd;/")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "orderloader developers <orderloader@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orderloader_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The maintainer scripts call adduser; the runtime libraries come from the binaries themselves
# when dpkg-shlibdeps is there, so the list cannot drift from what we link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
find_program(OL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", libmariadb3, libyaml-cpp0.7, libre2-9, libssl3, libabsl20220623, libstdc++6, libc6")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
