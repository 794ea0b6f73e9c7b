// window.__SHELL__.process: starts the program again (after an update). The call only answers when
// the new process could not be started.
//
// Injected into every page of the program at document start, after the shell's core script and
// before the page's own scripts; the program's side of its commands is native/src/app/plugins.cpp.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.process) return;
  Object.defineProperty(shell, 'process', { value: Object.freeze({
    relaunch() { return shell.core.invoke('plugin:process|restart', {}); },
  }) });
})();
