// The online search: the hits on show with their pages, and adding a hit as a pad (and fetching its
// clip).

import { invoke, soundKey } from './shared.js';
import { $, errorText, row, playButton, star } from './page.js';
import { cfg } from './settings.js';
import { status, said, takeBack } from './status.js';
import { commit } from './changes.js';
import { toggle, paintPlayButtons } from './playing.js';
import { showHits, hitsShown } from './hits.js';

let query = '';   // the last search that succeeded, which "Load more" continues
let page = 0;
let latestSearch = 0; // counts the searches started; only the latest one's answers are shown

// A new search for the text, from its first page.
export function searchFor(q) {
  return search(q, 0);
}

// The next page of the search on show.
export function loadMore() {
  return search(query, page + 1);
}

// Nothing cancels a search in flight, but an answer arriving after a newer search was started is
// dropped, whatever order the answers come in. "Load more" continues the list on show, so it waits
// (disabled) while a search or another page of it is being asked for.
async function search(q, p) {
  if (p === 0) latestSearch += 1;
  const mine = latestSearch;
  const more = $('#more');
  more.disabled = true;
  status(p !== 0 ? 'Loading more…' : 'Searching…');
  let hits;
  try {
    hits = await invoke('search', { query: q, page: p });
  } catch (error) {
    if (mine !== latestSearch) return;
    more.disabled = false;
    status(said`Search failed: ${errorText(error)}`);
    return;
  }
  if (mine !== latestSearch) return;
  more.disabled = false;
  query = q;
  page = p;
  const results = p !== 0 ? hitsShown().concat(hits) : hits;
  showHits(results);
  $('#more').hidden = hits.length === 0;
  status(results.length ? '' : 'No results.');
  renderResults();
}

export function renderResults() {
  const items = hitsShown().map((hit) => {
    const pad = cfg.sounds.find((s) => s.slug === hit.slug);
    const item = row(
      playButton(hit, 'preview (only you hear it)', '', '▶') +
        star(Boolean(pad?.fav)) +
        '<span class="name"></span>' +
        (pad ? '<button data-add disabled>Added</button>' : '<button data-add>Add</button>'),
      {
        play: () => toggle(hit, true),
        fav: () => addHit(hit, pad ? !pad.fav : true),
        add: () => addHit(hit),
      });
    item.querySelector('.name').textContent = hit.name;
    return item;
  });
  $('#results').replaceChildren(...items);
  paintPlayButtons();
}

// Makes the hit a pad (or finds its pad), sets its star when asked, and fetches the clip at once
// so that the first play does not wait for the download. A fetch that succeeds takes back this
// clip's failure, while the line still shows it.
async function addHit(hit, fav) {
  let pad = cfg.sounds.find((s) => s.slug === hit.slug);
  if (!pad) {
    pad = { name: hit.name, slug: hit.slug, hotkey: '', fav: false };
    cfg.sounds.push(pad);
  }
  if (fav !== undefined) pad.fav = fav;
  commit();
  try {
    await invoke('download', { slug: hit.slug });
  } catch (error) {
    status(said`Download failed: ${errorText(error)}`, 'download', soundKey(hit));
    return;
  }
  takeBack(['download'], soundKey(hit));
}
