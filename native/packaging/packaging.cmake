# What a Debian package of the program holds and says of itself: the executable, the desktop entry
# and the icons. Make it with
#   cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DTAMBERLYNC_TESTS=OFF && cmake --build build/package -j
#   cpack -G DEB --config build/package/CPackConfig.cmake -B build/package

include(GNUInstallDirs)
set(packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(icons_dir ${PROJECT_SOURCE_DIR}/native/icons)

# The executable target is made after this area; its file is known when the build is generated.
install(PROGRAMS $<TARGET_FILE:tamberlync> DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_dir}/com.tamberlync.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64)
  install(FILES ${icons_dir}/window/icon-${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME tamberlync.png)
endforeach()
install(FILES ${icons_dir}/128x128.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME tamberlync.png)
install(FILES ${icons_dir}/128x128@2x.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME tamberlync.png)

set(CPACK_PACKAGE_NAME "tamberlync")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tamberlync developers")
# The Maintainer field: the project, reachable through its web site.
set(CPACK_PACKAGE_CONTACT "Tamberlync developers <developers@tamberlync.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tamberlync that plays into your mic")
set(CPACK_PACKAGE_DESCRIPTION "A desktop soundboard: pads of short clips played into a virtual audio cable and into your headphones, with your microphone passed into the same cable.")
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
