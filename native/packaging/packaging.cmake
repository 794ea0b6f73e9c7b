# What a Debian package of the program holds and says of itself: the executable (stripped), its
# manual page, the desktop entry, the icons, and the copyright notice and changelog that Debian
# keeps for every package in /usr/share/doc/tamberlync. Make it with
#   cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DTAMBERLYNC_TESTS=OFF && cmake --build build/package -j
#   cpack -G DEB --config build/package/CPackConfig.cmake -B build/package
# and check it with `lintian build/package/tamberlync_*.deb`.

include(GNUInstallDirs)
set(packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(icons_dir ${PROJECT_SOURCE_DIR}/native/icons)

# Installed as a target, so that CPack strips it (CPACK_STRIP_FILES below).
install(TARGETS tamberlync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripping keeps the compilers' version notes; a packaged binary drops them too, as Debian's own
# packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tamberlync\" COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${packaging_dir}/com.tamberlync.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64)
  install(FILES ${icons_dir}/window/icon-${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME tamberlync.png)
endforeach()
install(FILES ${icons_dir}/128x128.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME tamberlync.png)
install(FILES ${icons_dir}/128x128@2x.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME tamberlync.png)

# The changelog's newest entry names the version being packaged, so a version bump cannot ship a
# changelog that stops at the one before.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${packaging_dir}/changelog ${packaging_dir}/tamberlync.1 ${packaging_dir}/copyright)
file(STRINGS ${packaging_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^tamberlync \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "native/packaging/changelog must start with an entry for ${PROJECT_VERSION}; "
                      "its first line is \"${changelog_head}\"")
endif()
# Debian keeps both compressed at the highest level, with no name or time stamp in the header. The
# package's version has no Debian revision, so its changelog is changelog.gz.
set(packaging_generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_generated})
foreach(pair changelog=changelog.gz tamberlync.1=tamberlync.1.gz)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 compressed)
  execute_process(COMMAND gzip -9 -n -c ${packaging_dir}/${source}
                  OUTPUT_FILE ${packaging_generated}/${compressed} RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress native/packaging/${source}")
  endif()
endforeach()
install(FILES ${packaging_generated}/tamberlync.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/copyright ${packaging_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tamberlync)

set(CPACK_PACKAGE_NAME "tamberlync")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tamberlync developers")
# The Maintainer field: the project, reachable through its web site.
set(CPACK_PACKAGE_CONTACT "Tamberlync developers <developers@tamberlync.app>")
# The synopsis and the long description; CPack indents the lines as Debian's control file wants
# them but does not wrap them, so they are kept under 80 columns here.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop soundboard that plays clips into a virtual microphone")
set(CPACK_PACKAGE_DESCRIPTION "Tamberlync keeps pads of short clips (audio files of your own, or clips
from an online library) and plays them on a click, a global hotkey or from a
small overlay over a game. Every clip plays into a virtual audio cable, whose
recording side a game or voice chat takes as its microphone, and into your
headphones; your real microphone is passed into the same cable.

It works with PulseAudio, or with PipeWire through pipewire-pulse. Global
hotkeys need an X11 session or XWayland.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "tamberlync")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the executable links, found by dpkg-shlibdeps, and FFmpeg's and libcurl's, which it
# opens by name when it first decodes a clip or makes a request (so dpkg-shlibdeps does not see
# them), of the major versions it was built against; the sound server is a run-time need, and pavucontrol is the sound settings the
# program opens when renaming the cable fails.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
find_package(PkgConfig REQUIRED)
set(opened_packages)
foreach(library avformat avcodec avutil swresample)
  pkg_check_modules(decoder_${library} REQUIRED lib${library})
  string(REGEX MATCH "^[0-9]+" major "${decoder_${library}_VERSION}")
  list(APPEND opened_packages "lib${library}${major}")
endforeach()
# libcurl's package is named for its interface version, 4 since libcurl 7.16 whatever the release
# number pkg-config gives (the file the program opens, libcurl.so.4: online/libcurl.h).
list(APPEND opened_packages libcurl4)
list(JOIN opened_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, pavucontrol")
include(CPack)
