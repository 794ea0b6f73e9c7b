// The Setup view and the audio devices: listing them, finding the virtual cable, applying the
// chosen three to the engine, making and renaming the cable, and the devices the engine lost on
// the way (told on the status line, applied again by themselves once they are back).

import { invoke } from './shared.js';
import { $, errorText } from './page.js';
import { cfg, store } from './settings.js';
import { status, said } from './status.js';

// A device whose name holds this belongs to the virtual cable; the marker stays in the name when
// the endpoint is renamed, so renamed endpoints are found too.
const CABLE_MARK = 'VB-Audio Virtual Cable';
const SELECTS = [['mic', 'inputs'], ['monitor', 'outputs'], ['cable', 'outputs']];

// Lists the devices, finds the cable, keeps only stored names that are still listed, chooses the
// cable when none is chosen, fills the selects and saves. Answers whether a cable output is listed.
// It never sends the devices to the engine; its callers do when they need to. `byUser` when the
// user's own action (a cable made or renamed) changed the devices; otherwise the page only looked.
export async function refreshDevices({ byUser = false } = {}) {
  const lists = await deviceLists();
  // The record as it is now, after the wait: handlers may have changed it meanwhile.
  const cable = lists.outputs.find((name) => name.includes(CABLE_MARK));
  const cableMic = lists.inputs.find((name) => name.includes(CABLE_MARK));
  if (cableMic !== undefined) $('#cable-in-game').textContent = cableMic;
  $('#rename-wrap').hidden = cableMic === undefined || cableMic.startsWith('tamberlync mic');

  if (cfg.devices === null || typeof cfg.devices !== 'object' || Array.isArray(cfg.devices)) cfg.devices = {};
  const devices = cfg.devices;
  for (const [id, list] of SELECTS) {
    const name = devices[id];
    devices[id] = typeof name === 'string' && lists[list].includes(name) ? name : '';
  }
  if (cable !== undefined && devices.cable === '') devices.cable = cable;

  for (const [id, list] of SELECTS) {
    const select = $('#' + id);
    select.replaceChildren(select.options[0], ...lists[list].map((name) => new Option(name, name)));
    select.value = devices[id];
    select.onchange = () => {
      cfg.devices[id] = select.value;
      store();
      applyDevices();
    };
  }
  $('#step-cable').classList.toggle('done', cable !== undefined);
  store({ derived: !byUser });
  return cable !== undefined;
}

// The last device lists the page has seen, from its own asking or from the sound server's word.
let latest = null;

async function deviceLists() {
  latest = listsOf(await invoke('list_devices'));
  return latest;
}

// The device lists as list_devices answers them and as the sound server's device events bring them:
// the names of both directions, and what "default" opens now (null when there is nothing the
// engine would take: no default, or only the cable or a monitor). An answer that does not say takes
// the first listed name as the default.
function listsOf(answer) {
  const inputs = Array.isArray(answer?.inputs) ? answer.inputs : [];
  const outputs = Array.isArray(answer?.outputs) ? answer.outputs : [];
  const given = (field, list) => (answer && field in answer ? (typeof answer[field] === 'string' ? answer[field] : null) : list[0] ?? null);
  return { inputs, outputs, defaultInput: given('defaultInput', inputs), defaultOutput: given('defaultOutput', outputs) };
}

// ---- What "default" opened ------------------------------------------------------------------

// For each role left on "default" (the microphone only while a cable is chosen), the device the
// engine opened for it at the last application: its name, or undefined when that is not known
// (the system's default changed while the devices were being opened). Null for a role that names
// its device. Null as a whole until the devices were first applied.
let inUse = null;
let applying = 0;        // applications under way
let following = false;   // a follow is under way
let followPending = false;

// What "default" opens for each role by these lists; null for a role that names its device, or when
// "default" opens nothing the engine takes.
function defaultsFor(lists) {
  const { mic, cable, monitor } = cfg.devices;
  return { mic: cable !== '' && mic === '' ? lists.defaultInput : null, monitor: monitor === '' ? lists.defaultOutput : null };
}

// Sends the three names to the engine, which stops every clip and opens them. Answers whether the
// devices opened. The status line is cleared on success unless `keepStatus`. With `confirm`, the
// devices are listed again once they are open, to be sure what "default" opened (the caller tells
// the user which device that is).
export async function applyDevices({ keepStatus = false, confirm = false } = {}) {
  const { mic, cable, monitor } = cfg.devices;
  applying += 1;
  try {
    // The server's defaults as last seen before and after the engine opened the devices: when they
    // agree, they are what "default" opened.
    const before = latest && defaultsFor(latest);
    try {
      await invoke('set_devices', { mic, cable, monitor });
    } catch (error) {
      paintAir(false);
      status(said`Couldn't open your audio devices: ${errorText(error)}. Check them in Setup.`);
      inUse = { mic: null, monitor: null };
      return false;
    }
    stopLooking();
    paintAir(cfg.devices.cable !== '');
    if (!keepStatus) status('');
    const onDefault = monitor === '' || (cable !== '' && mic === '');
    const after = confirm && onDefault ? defaultsFor(await deviceLists()) : latest && defaultsFor(latest);
    const agreed = (role) => (before && after && before[role] === after[role] ? after[role] : undefined);
    inUse = { mic: agreed('mic'), monitor: agreed('monitor') };
    if (inUse.mic === undefined || inUse.monitor === undefined) followPending = true;
    return true;
  } finally {
    applying -= 1;
    if (followPending && applying === 0 && !following) followDefaults().catch((error) => console.error('devices', error));
  }
}

// Tells once which roles on "default" now have another device than `previous` named.
function tellMoved(previous) {
  const moved = [];
  if (inUse?.mic && inUse.mic !== previous.mic) {
    moved.push(`Your microphone is now “${inUse.mic}”, the system's default recording device.`);
  }
  if (inUse?.monitor && inUse.monitor !== previous.monitor) {
    moved.push(`Your headphones are now “${inUse.monitor}”, the system's default playback device.`);
  }
  if (moved.length > 0) status(moved.join(' '));
}

// A role on "default" follows the system's default whenever it changes to a device the engine
// takes; a default that the engine would refuse (the cable, a monitor) or none at all leaves the
// role where it is. Lost devices are the look's business (below), a renaming waits for its own
// application, and an application under way is followed up once it is done.
async function followDefaults(given) {
  if (inUse === null) return;
  if (following || applying > 0 || renaming) {
    followPending = true;
    return;
  }
  following = true;
  try {
    let lists = given;
    do {
      followPending = false;
      const want = defaultsFor(lists ?? await deviceLists());
      lists = undefined;
      if (lost !== null || renaming) break;
      const stale = ['mic', 'monitor'].some((role) => want[role] !== null && want[role] !== inUse[role]);
      // A role on "default" whose default the engine would refuse would fail the whole application
      // and take the cable off air: nothing is applied until there is a default it takes.
      const { mic, cable, monitor } = cfg.devices;
      const refused = (monitor === '' && want.monitor === null) || (cable !== '' && mic === '' && want.mic === null);
      if (!stale || refused) continue;
      const previous = { ...inUse };
      if (await applyDevices({ keepStatus: true, confirm: true })) tellMoved(previous);
    } while (followPending);
  } finally {
    following = false;
  }
}

// ---- Lost devices ---------------------------------------------------------------------------

const stepDevices = () => $('#step-cable + li'); // "Pick your mic and headphones"
// What the engine has lost since the devices were last applied: the text it told, and each lost
// role ('cable', 'mic', 'monitor') with the name of the device it had. Null while nothing is lost.
let lost = null;
let looking = false;   // a look is under way
let lookAgain = null;  // lists that came during a look (true: a look was asked for without them)

// The engine tells one sentence per device: The cable|microphone|headphones “name” stopped: why.
const ROLES = { cable: 'cable', microphone: 'mic', headphones: 'monitor' };
function lostRoles(text) {
  const roles = new Map();
  for (const [, role, name] of text.matchAll(/(?:^|\. )The (cable|microphone|headphones) “([^”]*)” stopped: /g)) {
    roles.set(ROLES[role], name);
  }
  return roles;
}

// What still reaches the game while these roles are lost: the cable carries the voice and the
// sounds, the microphone only the voice, and the headphones carry nothing to teammates.
function whatIsHeard(roles) {
  if (roles.has('cable') || roles.size === 0) return 'Teammates hear nothing until it is back.';
  if (roles.has('mic') && roles.has('monitor')) {
    return 'Teammates still hear your sounds, but not your voice, and you do not hear your sounds until they are back.';
  }
  if (roles.has('mic')) return 'Teammates still hear your sounds, but not your voice, until it is back.';
  return 'Teammates still hear your voice and your sounds; only you do not hear your sounds until it is back.';
}

// The engine lost a device it had open (unplugged, unloaded, the sound server gone) and closed it.
// The devices are applied again by themselves once every chosen one is there again; the stored
// choice stays as it is meanwhile. Devices that fail one after another (a sound server going down
// takes them all) are told one by one; the line keeps them all.
export function devicesLost(text) {
  if (renaming) {
    heldLoss = heldLoss === null ? text : heldLoss + ' ' + text;
    return;
  }
  const roles = lostRoles(text);
  lost = lost ? { text: lost.text + ' ' + text, roles: new Map([...lost.roles, ...roles]) } : { text, roles };
  if (lost.roles.has('cable') || lost.roles.size === 0) paintAir(false);
  status(lost.text + ' ' + whatIsHeard(lost.roles) + ' Plug it in again or restart the sound system: ' +
    'Tamberlync reconnects by itself.');
  lookForLostDevices().catch((error) => console.error('devices', error));
}

function stopLooking() {
  lost = null;
  stepDevices().classList.remove('lost');
}

// The sound server told of devices that came, went or became the default.
export function devicesChanged(answer) {
  const lists = listsOf(answer);
  latest = lists;
  const work = lost !== null ? lookForLostDevices(lists) : followDefaults(lists);
  work.catch((error) => console.error('devices', error));
}

// Shows which steps lack their devices and applies the devices once all the chosen ones are there:
// a name must be listed; "default" needs a default the engine takes (never the cable, nor a monitor
// as the microphone); an empty cable needs nothing. Failing to apply them leaves the page looking,
// so a device still waking gets another try with the server's next event.
async function lookForLostDevices(given) {
  if (lost === null) return;
  if (looking) {
    lookAgain = given ?? lookAgain ?? true;
    return;
  }
  looking = true;
  try {
    let next = given;
    do {
      lookAgain = null;
      await tryLostDevices(next ?? await deviceLists());
      next = lookAgain === true ? undefined : lookAgain;
    } while (lookAgain !== null && lost !== null);
  } finally {
    looking = false;
  }
}

async function tryLostDevices(lists) {
  const defaults = { mic: lists.defaultInput, monitor: lists.defaultOutput };
  const there = ([id, list]) => (cfg.devices[id] ? lists[list].includes(cfg.devices[id]) : id === 'cable' || defaults[id] !== null);
  const [mic, monitor, cable] = SELECTS.map(there);
  $('#step-cable').classList.toggle('done', lists.outputs.some((name) => name.includes(CABLE_MARK)));
  stepDevices().classList.toggle('lost', !mic || !monitor);
  if (!mic || !monitor || !cable || lost === null) return;
  const was = lost.roles;
  const previous = { mic: was.get('mic') ?? inUse?.mic, monitor: was.get('monitor') ?? inUse?.monitor };
  if (!(await applyDevices({ confirm: true }))) return;
  // A role left at "default" follows the server's default: when the device now in use there is
  // another than the one it had, the user is told once.
  tellMoved(previous);
}

function paintAir(live) {
  const air = $('#air');
  air.classList.toggle('live', live);
  $('#air-text').textContent = live ? 'Teammates can hear your sounds' : 'Only you can hear sounds';
  air.title = live ? 'sending to ' + cfg.devices.cable : 'finish setup so teammates hear your sounds';
}

const NOT_FOUND = 'VB-Cable not found yet. “Make VB-Cable” makes it on your sound server.';

export async function recheck() {
  if (lost !== null) return lookForLostDevices();
  const found = await refreshDevices();
  status(found ? 'VB-Cable found.' : NOT_FOUND);
  applyDevices();
}

// Asks the sound server for the cable's two modules, then finds, chooses and applies it as
// "Check again" does. The modules go when the sound server restarts; the README says how to
// load them at every start.
export async function makeCable() {
  const button = $('#get-cable');
  button.disabled = true;
  status('Making VB-Cable…');
  let made;
  try {
    made = (await invoke('make_cable'))?.made === true;
  } catch (error) {
    status(said`Couldn't make VB-Cable: ${errorText(error)}. Make it by hand with the two pactl lines in Tamberlync's README.`);
    return;
  } finally {
    button.disabled = false;
  }
  if (!(await refreshDevices({ byUser: true }))) {
    status(NOT_FOUND);
    return;
  }
  // When the devices did not open, that message stays.
  if (!(await applyDevices())) return;
  status(made
    ? 'Made VB-Cable: “CABLE Input” and “CABLE Output” are on your sound server until it restarts. To keep them, ' +
      "load its two modules at every start, as “A virtual cable” in Tamberlync's README shows."
    : 'VB-Cable found.');
}

// While a renaming runs, the cable's endpoints are made anew and the engine's streams on the old
// ones end: that is the renaming at work, not a lost cable. What the engine tells meanwhile is held
// and told only when the renaming fails (its own application answers for the devices otherwise).
let renaming = false;
let heldLoss = null;

// The names "Rename it" gives the cable's two sides. Written by hand they must keep the marker in
// parentheses, or the cable is not found any more.
const RENAMED_OUT = 'tamberlync (' + CABLE_MARK + ')';
const RENAMED_MIC = 'tamberlync mic (' + CABLE_MARK + ')';

export async function rename() {
  renaming = true;
  heldLoss = null;
  try {
    await invoke('rename_cable');
    await refreshDevices({ byUser: true });
  } catch (error) {
    endRenaming(true);
    // The sound settings the back end opens show the devices but cannot rename them: the names are
    // the descriptions of what made the cable (its modules' device.description, or node.description
    // in PipeWire's settings), given again.
    status([...said`Couldn't rename automatically (${errorText(error)}). `,
      `To rename it by hand, make the cable again with the descriptions “${RENAMED_OUT}” and “${RENAMED_MIC}”, ` +
      "as “A virtual cable” in Tamberlync's README shows."]);
    return;
  }
  // The engine ends the old cable's streams before it answers the application, so every loss
  // the renaming caused has been told (and held) by then.
  let applied;
  try {
    applied = await applyDevices();
  } finally {
    endRenaming(false);
  }
  // When the devices did not open, that message stays: "it keeps working" would not be true.
  if (applied) status('Renamed. In your game, the mic is now “tamberlync mic”. Already selected? It keeps working.');
}

// `failed`: a loss held meanwhile is told now, since no application answers for it.
function endRenaming(failed) {
  const held = heldLoss;
  renaming = false;
  heldLoss = null;
  if (failed && held !== null) devicesLost(held);
  if (followPending) followDefaults().catch((error) => console.error('devices', error));
}

// The webview may refuse the asynchronous clipboard (outside a secure context); the older copy
// command still works from a click.
function writeClipboard(text) {
  if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  return copied ? Promise.resolve() : Promise.reject(new Error('the copy was refused'));
}

let copiedTimer = null;

export function copyCableName() {
  writeClipboard($('#cable-in-game').textContent).catch((error) => console.warn('clipboard', error));
  const button = $('#copy');
  button.textContent = 'Copied';
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => { button.textContent = 'Copy'; }, 1500);
}

// Devices plugged in or out, a cable installed, names changed in the system's settings. The
// engine keeps what it has open until the devices are next applied.
export function lookAgainOnFocus() {
  return lost !== null ? lookForLostDevices() : refreshDevices();
}
