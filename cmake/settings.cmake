# Build settings shared by more than one part of the program (the back end and the pages).

# Where the library site lives. A result page is SEARCH_BASE + "<words>&page=<n>"; a clip is
# FILE_STORE_BASE + "/<slug>.mp3". Release builds may point these at another host.
set(SEARCH_BASE "https://library.tamberlync.app/sounds/" CACHE STRING
  "Start of every search result page address; its path ends in /sounds/")
set(FILE_STORE_BASE "https://files.tamberlync.app/sounds" CACHE STRING
  "Base address of the clip file store; its path ends in /sounds, without a trailing slash")
if(NOT SEARCH_BASE MATCHES "^https?://[^/]+.*/sounds/$")
  message(FATAL_ERROR "SEARCH_BASE must be an http(s) address ending in /sounds/ (got '${SEARCH_BASE}')")
endif()
if(NOT FILE_STORE_BASE MATCHES "^https?://[^/]+.*/sounds$")
  message(FATAL_ERROR "FILE_STORE_BASE must be an http(s) address ending in /sounds (got '${FILE_STORE_BASE}')")
endif()
