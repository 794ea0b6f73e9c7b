# The end-to-end tests run the real program against servers of their own on the loopback host: the
# online library (search pages and clips) and the update server, all on one port. The addresses
# and the key that verifies updates are build settings, so the program under test is built with
# these. Source this file, then configure a build folder with `e2e_configure BUILD_DIR`.

# Another port can be chosen (TAMBERLYNC_E2E_PORT) so that two checkouts can run their tests at once.
E2E_PORT=${TAMBERLYNC_E2E_PORT:-47613}

# Prints the CMake settings. The update key is a throwaway pair made once per build folder; its
# secret half signs the test's update package and never leaves that folder.
e2e_cmake_args() {
  local keys=$1
  if [ ! -f "$keys/update.key" ] || [ ! -f "$keys/update.pub" ]; then
    mkdir -p "$keys"
    rm -f "$keys/update.key" "$keys/update.pub"
    minisign -G -W -p "$keys/update.pub" -s "$keys/update.key" >/dev/null
  fi
  local base="http://127.0.0.1:$E2E_PORT"
  printf '%s\n' \
    "-DSEARCH_BASE=$base/sounds/" \
    "-DFILE_STORE_BASE=$base/files/sounds" \
    "-DTAMBERLYNC_UPDATE_ENDPOINT=$base/latest.json" \
    "-DTAMBERLYNC_UPDATER_PUBKEY=$(bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/updater-pubkey" "$keys/update.pub")"
}

# Configures BUILD_DIR as the test build: optimised with debug information, WebDriver automation
# allowed, and the settings above.
e2e_configure() {
  local build=$1 args
  args=$(e2e_cmake_args "$build/e2e-keys")
  mapfile -t args <<<"$args"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBERLYNC_WEBDRIVER=ON "${args[@]}" >/dev/null
}

# Whether the build folder was configured with these settings and WebDriver automation.
e2e_build_ready() {
  local cache=$1/CMakeCache.txt
  grep -q '^TAMBERLYNC_WEBDRIVER:BOOL=ON' "$cache" 2>/dev/null &&
    grep -q "^SEARCH_BASE:STRING=http://127.0.0.1:$E2E_PORT/sounds/\$" "$cache" &&
    [ -f "$1/e2e-keys/update.key" ]
}
