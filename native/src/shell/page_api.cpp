#include "shell/core.h"

namespace shell {

// Injected at document start into every page of the program's own origin, before the plugins'
// scripts. Requests go to the bridge as JSON text, through the relay of the bridge's own world
// (below); every answer comes back as {"ok": value} or {"err": value}, so a rejection carries the
// command's own value (an error text) unchanged.
const char* const kCorePageScript = R"JS((() => {
  if (window.__SHELL__) return;

  // The relay answers on the document, naming the call.
  const waiting = new Map();  // call id -> { resolve, reject }
  let nextCall = 1;
  document.addEventListener('__shell_answer', (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (error) { return; }
    const call = waiting.get(answer.id);
    if (!call) return;
    waiting.delete(answer.id);
    call.resolve(answer.text);
  });

  function fail(id) {
    const call = waiting.get(id);
    waiting.delete(id);
    if (call) call.reject('the command bridge is not available');
  }

  // The relay takes a request by cancelling its event.
  const send = (id, body) => !document.dispatchEvent(
    new CustomEvent('__shell_request', { detail: JSON.stringify({ id, body }), cancelable: true }));

  // The scripts of the two worlds run in no fixed order at document start, so requests made before
  // the relay announces itself wait for it; the page's own scripts run only after both.
  const early = [];  // [id, body]
  document.addEventListener('__shell_relay_ready', () => {
    for (const [id, body] of early.splice(0)) if (!send(id, body)) fail(id);
  });
  document.addEventListener('DOMContentLoaded', () => {
    for (const [id] of early.splice(0)) fail(id);
  });

  function post(body) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      waiting.set(id, { resolve, reject });
      if (!send(id, body)) early.push([id, body]);
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    const body = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    return post(body).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  }

  // Listeners live in the page; the shell delivers each event to every page by name.
  const listeners = new Map();  // id -> { event, handler }
  let nextId = 1;

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'handler must be a function';
    const id = nextId++;
    await invoke('plugin:event|listen', { event, handler: id });
    listeners.set(id, { event, handler });
    return () => unlisten(event, id);
  }

  async function unlisten(event, id) {
    if (!listeners.delete(id)) return;
    await invoke('plugin:event|unlisten', { event, eventId: id });
  }

  async function once(event, handler) {
    const stop = await listen(event, (e) => { stop(); handler(e); });
    return stop;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  }

  function deliver(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
    }
  }

  Object.defineProperty(window, '__SHELL__', {
    value: {
      core: { invoke },
      event: { listen, unlisten, once, emit, emitTo },
    },
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window.__SHELL__, '__deliver', { value: deliver });
})();
)JS";

// Runs in the bridge's own world of the same documents: the only script that can reach the handler.
// The handler's answer, {"ok": value} or {"err": value} as text, comes as the message's rejection
// (the bridge says why); a rejection that is no such text is WebKit's own, and a failure.
const char* const kBridgeRelayScript = R"JS((() => {
  const bridge = window.webkit.messageHandlers.__shell_ipc;
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('__shell_answer', { detail: JSON.stringify({ id, text }) }));
  const failure = (why) => JSON.stringify({ err: String(why) });
  const answerText = (error) => {
    const text = typeof error === 'string' ? error : error && error.message;
    let parsed = null;
    try { parsed = JSON.parse(text); } catch (ignored) { return failure(error); }
    const own = (key) => Object.prototype.hasOwnProperty.call(parsed, key);
    return parsed && typeof parsed === 'object' && (own('ok') || own('err')) ? text : failure(error);
  };
  document.addEventListener('__shell_request', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    if (!call || typeof call.body !== 'string') return;
    event.preventDefault();
    bridge.postMessage(call.body).then(() => answer(call.id, failure('the command bridge answered nothing')),
      (error) => answer(call.id, answerText(error)));
  });
  document.dispatchEvent(new CustomEvent('__shell_relay_ready'));
})();
)JS";

}  // namespace shell
