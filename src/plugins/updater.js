// window.__SHELL__.updater: asks the update server for a newer version. An offer is kept by the
// program under a number, which installing it names.
//
// Injected into every page of the program at document start, after the shell's core script and
// before the page's own scripts; the program's side of its commands is native/src/app/plugins.cpp.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.updater) return;
  Object.defineProperty(shell, 'updater', { value: Object.freeze({
    async check() {
      const offer = await shell.core.invoke('plugin:updater|check', {});
      if (!offer) return null;
      return Object.freeze({
        version: offer.version, body: offer.notes, date: offer.date, rid: offer.rid,
        downloadAndInstall() { return shell.core.invoke('plugin:updater|download_and_install', { rid: offer.rid }); },
      });
    },
  }) });
})();
