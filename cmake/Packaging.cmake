# The installed program as a desktop application (`cmake --install`), and the Debian package
# that CPack makes of it (`cpack -G DEB`, or `make package` from the project's root).
include(GNUInstallDirs)

set(INSTALLER_APP_ID "de.bastelbox.ProgrammInstaller")
set(INSTALLER_HOMEPAGE "https://bastelbox.example/programm-installer/" CACHE STRING
    "Project web page, ending in '/', that also serves docs/screenshot*.png for AppStream")
set(INSTALLER_MAINTAINER "Bastelbox-Team <programm-installer@bastelbox.example>" CACHE STRING
    "Maintainer of the Debian package")

# Installed directories get 0755, whatever the umask of the one who installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(packaging_source ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_binary ${PROJECT_BINARY_DIR}/packaging)

# --- The program and its menu entry -------------------------------------------------------------
install(TARGETS programm-installer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (CPack's, or `cmake --install --strip`) also drops the compilers' notes.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/programm-installer\"
            COMMAND_ERROR_IS_FATAL ANY)
    endif()")
install(FILES ${packaging_source}/${INSTALLER_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${packaging_source}/${INSTALLER_APP_ID}.metainfo.xml.in
    ${packaging_binary}/${INSTALLER_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging_binary}/${INSTALLER_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# --- Icon: the SVG, and PNGs for the desktops and menus that still look those up --------------
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(INSTALLER_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_svg ${packaging_source}/${INSTALLER_APP_ID}.svg)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
set(icon_pngs)
foreach(size IN LISTS INSTALLER_ICON_SIZES)
    set(png ${packaging_binary}/icons/${size}/${INSTALLER_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_binary}/icons/${size}
        COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${icon_svg}
        DEPENDS ${icon_svg}
        VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# --- Manual page, copyright and changelog -------------------------------------------------------
# gzip -n: no name or time in the header, so the same input gives the same package.
configure_file(${packaging_source}/programm-installer.1.in
    ${packaging_binary}/programm-installer.1 @ONLY)
# The newest entry of the changelog and the newest AppStream release carry the version being
# built; a new release adds its entry above with this placeholder, and the one below gets its
# own version written out.
configure_file(${packaging_source}/changelog.in ${packaging_binary}/changelog @ONLY)
set(manual ${packaging_binary}/programm-installer.1.gz)
set(changelog ${packaging_binary}/changelog.gz)
add_custom_command(OUTPUT ${manual} ${changelog}
    COMMAND gzip -9 -n -k -f programm-installer.1 changelog
    DEPENDS ${packaging_binary}/programm-installer.1 ${packaging_binary}/changelog
    WORKING_DIRECTORY ${packaging_binary}
    VERBATIM)
install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_source}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(installer_desktop_files ALL DEPENDS ${icon_pngs} ${manual} ${changelog})

# --- Debian package ------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME programm-installer)
set(CPACK_PACKAGE_VERSION ${INSTALLER_PROGRAM_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installs the programs of a Bastelbox distribution server")
# Lines of at most 80 characters for the extended description; an empty line ends a paragraph.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Programm-Installer is a small desktop program with a German user interface."
    "It fetches a program list from its distribution server over HTTPS and"
    "installs or updates each listed program as one executable file in"
    "~/Bastelbox, skipping copies that are still current."
    ""
    "One window shows a row with a progress bar for every program, and at the end"
    "a button that opens the folder. The server and the root certificates its"
    "certificate must lead to are built in; there are no settings.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${INSTALLER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${INSTALLER_HOMEPAGE}")
# Libraries as dpkg-shlibdeps finds them in the binary; only the folder opener is a command.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
# The window takes glyphs beyond its own font from the installed fonts; names in Chinese,
# Japanese or Korean, in the other scripts of the world, and emoji need ones that have them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fonts-noto-cjk, fonts-noto-core, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)
