// window.__SHELL__.opener: opens an address in the user's browser, within the program's allowed
// addresses.
//
// Injected into every page of the program at document start, after the shell's core script and
// before the page's own scripts; the program's side of its commands is native/src/app/plugins.cpp.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.opener) return;
  Object.defineProperty(shell, 'opener', { value: Object.freeze({
    openUrl(url) { return shell.core.invoke('plugin:opener|open_url', { url }); },
  }) });
})();
