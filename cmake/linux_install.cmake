# What `cmake --install` puts where on Linux, and the Debian package CPack
# makes of it (scripts/package-linux.sh).
#
#   <prefix>/lib/duskledger-recorder/bin/   the three programs and the files
#       that travel with them (recorder-version.json, update-manifest.json),
#       read from beside the running executable
#   <prefix>/lib/duskledger-recorder/duskledger-client-exporter/
#       where the outside replay runner is looked for (not shipped)
#   <prefix>/bin/   links to the three programs
#   <prefix>/share/applications/duskledger-recorder.desktop   the menu entry
#   <prefix>/share/icons/hicolor/scalable/apps/duskledger-recorder.svg
#   <prefix>/share/man/man1/   the manual pages of the three programs
#   <prefix>/share/doc/duskledger-recorder/   copyright and changelog.gz
set(DL_INSTALL_PROGRAM_DIR lib/duskledger-recorder/bin)
set(_dl_programs duskledger-recorder export-showdown-archive migrate-showdown-v2)
foreach(_program IN LISTS _dl_programs)
  if(NOT TARGET ${_program})
    return()  # a build that leaves a program out (DL_SKIP_FOLDERS) installs nothing
  endif()
endforeach()

install(TARGETS ${_dl_programs} RUNTIME DESTINATION ${DL_INSTALL_PROGRAM_DIR})
install(FILES resources/recorder-version.json resources/update-manifest.json
        DESTINATION ${DL_INSTALL_PROGRAM_DIR})
# Relative links, so that the installed tree works under any root (DESTDIR,
# dpkg --root, an extracted package).
foreach(_program IN LISTS _dl_programs)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK \"../${DL_INSTALL_PROGRAM_DIR}/${_program}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${_program}\" SYMBOLIC)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${_program}\")")
endforeach()
install(FILES resources/linux/duskledger-recorder.desktop DESTINATION share/applications)
install(FILES resources/linux/duskledger-recorder.svg DESTINATION share/icons/hicolor/scalable/apps)

# Manual pages and the changelog are installed compressed the way Debian's
# policy wants them: gzip at its best compression, without the name and time
# stamp (-n), so that the same sources give the same bytes.
set(_dl_doc_build_dir ${CMAKE_BINARY_DIR}/linux-docs)
set(_dl_compressed)
foreach(_source IN ITEMS man/duskledger-recorder.1 man/export-showdown-archive.1
                         man/migrate-showdown-v2.1 changelog)
  get_filename_component(_name ${_source} NAME)
  set(_copy ${_dl_doc_build_dir}/${_name})
  add_custom_command(
    OUTPUT ${_copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/resources/linux/${_source} ${_copy}
    COMMAND gzip -9nf ${_copy}
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/linux/${_source}
    VERBATIM)
  list(APPEND _dl_compressed ${_copy}.gz)
endforeach()
add_custom_target(dl_linux_docs ALL DEPENDS ${_dl_compressed})
install(FILES ${_dl_doc_build_dir}/duskledger-recorder.1.gz
              ${_dl_doc_build_dir}/export-showdown-archive.1.gz
              ${_dl_doc_build_dir}/migrate-showdown-v2.1.gz
        DESTINATION share/man/man1)
install(FILES resources/linux/copyright ${_dl_doc_build_dir}/changelog.gz
        DESTINATION share/doc/duskledger-recorder)

# The Debian package. Its version is the recorder's own (recorder-version.json),
# with the pre-release written the Debian way (0.1.0-alpha.4 -> 0.1.0~alpha.4,
# which sorts before 0.1.0).
file(READ ${CMAKE_SOURCE_DIR}/resources/recorder-version.json _dl_version_json)
string(JSON DL_RECORDER_VERSION GET "${_dl_version_json}" recorderVersion)
string(REPLACE "-" "~" _dl_deb_version "${DL_RECORDER_VERSION}")
# The changelog's newest entry is the package's version: a release that
# changes the version without a changelog entry stops here, not in lintian.
file(STRINGS ${CMAKE_SOURCE_DIR}/resources/linux/changelog _dl_changelog_top LIMIT_COUNT 1)
if(NOT _dl_changelog_top MATCHES "^duskledger-recorder \\(${_dl_deb_version}\\) ")
  message(FATAL_ERROR "resources/linux/changelog does not begin with an entry for "
                      "${_dl_deb_version}: ${_dl_changelog_top}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME duskledger-recorder)
set(CPACK_PACKAGE_VERSION ${DL_RECORDER_VERSION})
set(CPACK_PACKAGE_VENDOR "DuskLedger")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion that records runs of Quorvel Showdown")
# Debian wants the extended description's lines within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "DuskLedger Recorder records every run of the PC game Quorvel Showdown from
the game's own save files into a durable SQLite journal on this computer,
keeps each battle's inputs as evidence, replays battles through an outside
replay runner, exports sanitized Showdown archives and, when the player opts
in, syncs them privately. A window (Qt) and the recorder command line
(duskledger-recorder --worker <command>).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME "duskledger-recorder_${_dl_deb_version}_amd64")
set(CPACK_DEBIAN_PACKAGE_VERSION ${_dl_deb_version})
set(CPACK_DEBIAN_PACKAGE_RELEASE "")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "DuskLedger Recorder developers <recorder@duskledger.example>")
# A companion program beside the game, not a game itself.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://duskledger.example/recorder")
# The libraries the programs link (Qt, SQLite, libcurl, OpenSSL, Boost), as
# dpkg-shlibdeps finds them; ca-certificates for the HTTPS checks and sync.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# The look-alikes of the window's fonts (Segoe UI, Consolas) and its fallback.
# xdg-open (xdg-utils) opens the exports folder and the website from the window.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-open-sans, fonts-inconsolata, fonts-dejavu-core, xdg-utils")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
