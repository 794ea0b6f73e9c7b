/*
 * Builds the two window descriptions; each starts from the WindowSettings defaults and sets only
 * the members that differ, so any member not assigned here keeps its default.
 */
#include "config/window_settings.h"

namespace tamberlync::config {

WindowSettings main_window_settings() {
  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "tamberlync";
  main.width = 720;
  main.height = 640;
  return main;
}

WindowSettings overlay_window_settings() {
  WindowSettings overlay;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.title = "tamberlync overlay";
  overlay.width = 640;
  overlay.height = 420;
  overlay.center = true;
  overlay.resizable = false;
  overlay.focus = false;
  overlay.focusable = false;
  overlay.transparent = true;
  // The overlay is still created at start-up because create stays true, but it does not appear
  // until it is shown.
  overlay.visible = false;
  overlay.decorations = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.shadow = false;
  return overlay;
}

}  // namespace tamberlync::config
