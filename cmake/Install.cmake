# What `cmake --install` puts under the prefix: the programs, the desktop
# entry, the icon (scalable and in the usual PNG sizes), the AppStream
# metadata and the manual pages.
#
# Included at the end of the top-level CMakeLists.txt, so that every program
# target exists by now and `if(TARGET ...)` sees the optional ones.
include(GNUInstallDirs)

# AppStream component id; the desktop entry keeps the program's own name
# (zentaro.desktop), which is also the Wayland app id Qt derives from it.
set(ZENTARO_APP_ID "com.quastel.zentaro")
set(ZENTARO_ICON_SIZES 16 22 24 32 48 64 128 256)

set(zt_packaging_src ${CMAKE_SOURCE_DIR}/packaging)
set(zt_packaging_bin ${CMAKE_BINARY_DIR}/packaging)

# Programs.  zentaro-cli is built only in trees that have it.
set(zt_programs zentaro zentaro-boxsim)
if(TARGET zentaro-cli)
  list(APPEND zt_programs zentaro-cli)
endif()
install(TARGETS ${zt_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Desktop entry.
install(FILES ${zt_packaging_src}/zentaro.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Icon: the SVG is the source; the PNG sizes are rendered from it at build
# time, so the two can never disagree and no generated images live in git.
find_program(ZENTARO_RSVG_CONVERT rsvg-convert)
if(NOT ZENTARO_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert not found; it renders the icon sizes. "
                      "Install librsvg2-bin (scripts/deps does).")
endif()
set(zt_icon_pngs)
foreach(size IN LISTS ZENTARO_ICON_SIZES)
  set(dir ${zt_packaging_bin}/icons/${size}x${size})
  add_custom_command(
    OUTPUT ${dir}/zentaro.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ZENTARO_RSVG_CONVERT} --width ${size} --height ${size}
            --output ${dir}/zentaro.png ${zt_packaging_src}/zentaro.svg
    DEPENDS ${zt_packaging_src}/zentaro.svg
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND zt_icon_pngs ${dir}/zentaro.png)
  install(FILES ${dir}/zentaro.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(zentaro_icons ALL DEPENDS ${zt_icon_pngs})
install(FILES ${zt_packaging_src}/zentaro.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# AppStream metadata: the id and the programs it provides are filled in.
# zentaro-boxsim is a developer's and tester's program with a package of its
# own (debian/), so the user's application does not claim it.
set(zt_user_programs ${zt_programs})
list(REMOVE_ITEM zt_user_programs zentaro-boxsim)
list(TRANSFORM zt_user_programs PREPEND "    <binary>" OUTPUT_VARIABLE zt_binary_lines)
list(TRANSFORM zt_binary_lines APPEND "</binary>")
list(JOIN zt_binary_lines "\n" ZENTARO_METAINFO_BINARIES)
configure_file(${zt_packaging_src}/zentaro.metainfo.xml.in
               ${zt_packaging_bin}/${ZENTARO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${zt_packaging_bin}/${ZENTARO_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Manual pages: the version is filled in.  All three are made (the tests
# check them all); zentaro-cli's is installed with its program only.
foreach(page zentaro zentaro-boxsim zentaro-cli)
  configure_file(${zt_packaging_src}/man/${page}.1.in ${zt_packaging_bin}/man/${page}.1 @ONLY)
endforeach()
install(FILES ${zt_packaging_bin}/man/zentaro.1 ${zt_packaging_bin}/man/zentaro-boxsim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET zentaro-cli)
  install(FILES ${zt_packaging_bin}/man/zentaro-cli.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
