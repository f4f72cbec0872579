# Installation layout and the Debian package. Included from the top-level CMakeLists.txt after
# the targets exist; the programs' own install rules sit next to their targets.
#
#   cmake --build build && (cd build && cpack -G DEB)   # gives orderloader_<version>_<arch>.deb

install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql ${PROJECT_SOURCE_DIR}/app.yml.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/orderloader)
# The upgrades of a database made by an earlier version, applied in the order of their names.
file(GLOB OL_MIGRATIONS ${PROJECT_SOURCE_DIR}/db/migrations/*.sql)
install(FILES ${OL_MIGRATIONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/orderloader/migrations)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Opt-in retention rules; README.md ("Retention") says how to turn them on.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tmpfiles/orderloader-archive.conf
              ${CMAKE_CURRENT_LIST_DIR}/tmpfiles/orderloader-basic-logs.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/tmpfiles.d)

# The changelog's latest entry is the package's version: a release without its entry would ship
# a changelog that says nothing about it.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog OL_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT OL_CHANGELOG_TOP MATCHES "^orderloader \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${OL_CHANGELOG_TOP}', but the "
                      "project's version is ${PROJECT_VERSION}: add an entry for it on top")
endif()

# Compressed as Debian wants them: gzip -9 without a name or time stamp, so that the same source
# gives the same package. The manual pages come from one source, doc/orderloader.8.md, which
# takes the configuration keys and the log lines from README.md.
find_program(OL_GZIP gzip REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(OL_DOC_OUT ${PROJECT_BINARY_DIR}/doc)
add_custom_command(
  OUTPUT ${OL_DOC_OUT}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OL_DOC_OUT}
  COMMAND sh -c "\"$1\" -9n <\"$2\" >\"$3\"" sh ${OL_GZIP}
          ${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${OL_DOC_OUT}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  VERBATIM)
set(OL_MAN_PAGES)
foreach(program orderloader orderloader-basic)
  add_custom_command(
    OUTPUT ${OL_DOC_OUT}/${program}.8.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OL_DOC_OUT}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/doc/md2man.py ${program}
            ${PROJECT_SOURCE_DIR}/doc/orderloader.8.md ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_VERSION} ${OL_DOC_OUT}/${program}.8
    COMMAND sh -c "\"$1\" -9nf \"$2\"" sh ${OL_GZIP} ${OL_DOC_OUT}/${program}.8
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/md2man.py ${PROJECT_SOURCE_DIR}/doc/orderloader.8.md
            ${PROJECT_SOURCE_DIR}/README.md
    VERBATIM)
  list(APPEND OL_MAN_PAGES ${OL_DOC_OUT}/${program}.8.gz)
endforeach()
add_custom_target(ol_docs ALL DEPENDS ${OL_DOC_OUT}/changelog.gz ${OL_MAN_PAGES})
install(FILES ${OL_DOC_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${OL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The units name /usr/bin in ExecStart, which is where the package puts the programs. A plain
# `cmake --install` into another prefix would leave units pointing at nothing, so they belong to
# a component that only the package (or an explicit --component systemd) installs.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/orderloader.service
              ${CMAKE_CURRENT_LIST_DIR}/systemd/orderloader-basic.service
              ${CMAKE_CURRENT_LIST_DIR}/systemd/orderloader-once.service
              ${CMAKE_CURRENT_LIST_DIR}/systemd/orderloader-once.timer
        DESTINATION lib/systemd/system COMPONENT systemd EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orderloader)
set(CPACK_PACKAGE_VENDOR "orderloader developers")
set(OL_PACKAGE_MAINTAINER "orderloader developers <orderloader@example.com>")
set(CPACK_PACKAGE_CONTACT "${OL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loads sales-order CSV files into MariaDB/MySQL")
# Debian wants the lines of the long description within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "orderloader picks CSV order files from an inbox on a cron schedule, checks\n"
    "every order against the reference data in the database, stores the accepted\n"
    "orders, archives the files and mails the reasons for rejected orders.\n"
    "orderloader-basic is the ingestion-only variant.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Everything the default install gives, plus the units.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};systemd;/")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orderloader_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The maintainer scripts call adduser (deb-systemd-helper comes with the essential
# init-system-helpers); the runtime libraries come from the binaries themselves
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
