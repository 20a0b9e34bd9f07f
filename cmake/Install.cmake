# What `cmake --install` puts under the prefix:
#   bin/melsa, bin/melsa-cli, bin/melsa-drivesim
#   lib/melsa/MTVersion.so                      the update-check library, loaded by the program
#   lib/melsa/melsa-cli-report.so               the tool's report, loaded by `melsa-cli report`
#   share/melsa/ZAVU001.pdf, HelpWord.pdf       the help documents
#   share/applications/melsa.desktop            the desktop entry
#   share/metainfo/melsa.metainfo.xml           AppStream metadata
#   share/icons/hicolor/NxN/apps/melsa.png      the icon, drawn at build time by tools/artwork
# An installed program finds the library and the documents from its own folder, through the
# relative paths below (src/platform/AppPaths.cpp), so the prefix can be chosen at install time.
include(GNUInstallDirs)

set(MELSA_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/melsa)
set(MELSA_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/melsa)
file(RELATIVE_PATH MELSA_RELATIVE_DATADIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${MELSA_INSTALL_DATADIR})
file(RELATIVE_PATH MELSA_RELATIVE_LIBDIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${MELSA_INSTALL_LIBDIR})
foreach(target melsa_platform MTVersion)
    target_compile_definitions(${target} PRIVATE MELSA_RELATIVE_DATADIR="${MELSA_RELATIVE_DATADIR}"
                                                 MELSA_RELATIVE_LIBDIR="${MELSA_RELATIVE_LIBDIR}")
endforeach()

install(TARGETS melsa melsa-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET melsa-drivesim) # not on Windows
    install(TARGETS melsa-drivesim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS MTVersion melsa-cli-report LIBRARY DESTINATION ${MELSA_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${MELSA_INSTALL_LIBDIR})

if(MELSA_BUILD_HELP_DOCS)
    install(FILES ${CMAKE_BINARY_DIR}/bin/ZAVU001.pdf ${CMAKE_BINARY_DIR}/bin/HelpWord.pdf
            DESTINATION ${MELSA_INSTALL_DATADIR})
endif()

# The icon in the sizes of the hicolor theme, drawn by the artwork generator into the build folder.
set(MELSA_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(MELSA_ICON_SIZES 16 22 24 32 48 64 128 256)
set(MELSA_ICONS)
foreach(size ${MELSA_ICON_SIZES})
    list(APPEND MELSA_ICONS ${MELSA_ICON_DIR}/hicolor/${size}x${size}/apps/melsa.png)
endforeach()
add_custom_command(
    OUTPUT ${MELSA_ICONS}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:melsa-artwork> --icons ${MELSA_ICON_DIR}
    DEPENDS melsa-artwork
    COMMENT "Drawing the program's icon"
    VERBATIM
)
add_custom_target(melsa-icons ALL DEPENDS ${MELSA_ICONS})
install(DIRECTORY ${MELSA_ICON_DIR}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

if(UNIX AND NOT APPLE)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/melsa.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/melsa.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# The installed copies, run from a temporary prefix with a temporary HOME (tests/test_install.sh).
# It needs the help documents and ends with a crash dump of the installed program, so the
# sanitizer trees (no documents, the sanitizers' own fault handling) leave it out.
if(MELSA_BUILD_TESTS AND UNIX AND NOT APPLE AND MELSA_BUILD_HELP_DOCS AND NOT MELSA_SANITIZE AND NOT MELSA_TSAN)
    add_test(NAME install_layout COMMAND bash ${PROJECT_SOURCE_DIR}/tests/test_install.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(install_layout PROPERTIES TIMEOUT 180)
endif()
