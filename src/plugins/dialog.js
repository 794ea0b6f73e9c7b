// window.__SHELL__.dialog: the system's file chooser. Answers the chosen paths, or null when the
// user cancels.
//
// Injected into every page of the program at document start, after the shell's core script and
// before the page's own scripts; the program's side of its commands is native/src/app/plugins.cpp.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.dialog) return;
  Object.defineProperty(shell, 'dialog', { value: Object.freeze({
    open(options) { return shell.core.invoke('plugin:dialog|open', { options: options || {} }); },
  }) });
})();
