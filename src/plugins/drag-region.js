// A primary-button press on an element marked data-shell-drag-region (on the element itself, not a
// child) moves the window; a double click toggles maximizing. The overlay has no frame, so this is
// how it is moved.
//
// Injected into every page of the program at document start, after the shell's core script and
// before the page's own scripts. The window commands it calls are the shell's own.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.__dragRegion) return;
  Object.defineProperty(shell, '__dragRegion', { value: true });
  const marked = (target) => target instanceof Element && target.hasAttribute('data-shell-drag-region');
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !marked(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) shell.core.invoke('plugin:window|internal_toggle_maximize', {}).catch(() => {});
    else shell.core.invoke('plugin:window|start_dragging', {}).catch(() => {});
  });
})();
