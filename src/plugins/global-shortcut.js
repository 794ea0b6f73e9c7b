// window.__SHELL__.globalShortcut: system-wide keys. The program grabs the key and answers the
// accelerator in its canonical form; a key going down or up comes back as an event naming that form,
// which finds the page's handler.
//
// Injected into every page of the program at document start, after the shell's core script and
// before the page's own scripts; the program's side of its commands is native/src/app/plugins.cpp.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.globalShortcut) return;
  const handlers = new Map();  // canonical accelerator -> handler
  shell.event.listen('shell://global-shortcut', (e) => {
    const handler = handlers.get(e.payload.shortcut);
    if (handler) handler({ shortcut: e.payload.shortcut, state: e.payload.state });
  });
  Object.defineProperty(shell, 'globalShortcut', { value: Object.freeze({
    async register(shortcut, handler) {
      if (typeof handler !== 'function') throw 'handler must be a function';
      const canonical = await shell.core.invoke('plugin:global-shortcut|register', { shortcut });
      handlers.set(canonical, handler);
    },
    async unregisterAll() {
      await shell.core.invoke('plugin:global-shortcut|unregister_all', {});
      handlers.clear();
    },
  }) });
})();
