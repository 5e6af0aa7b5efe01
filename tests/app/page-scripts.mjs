// Scripts the whole-program tests run in the real interface (as
// VELMORANT_TEST_PAGE_SCRIPT, an async function body).

// Opens the first example map in the editor: `mapId`, `node` (its first
// node that is not the root) and its outline `row` are defined after it.
export const OPEN_MAP = `
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (find, what) => {
  for (let i = 0; i < 300; i++) { const x = find(); if (x) return x; await wait(100); }
  throw new Error('timed out waiting for ' + what);
};
const api = (path) => fetch(window.__VELMORANT_API_BASE__ + '/api' + path).then((r) => r.json());
(await until(() => document.querySelector('[data-testid="nav-maps"]'), 'the maps tab')).click();
document.querySelector('[data-testid="telemetry-consent-no"]')?.click();
const card = await until(() => document.querySelector('[data-testid^="map-card-"]'), 'a map card');
const mapId = card.dataset.testid.slice('map-card-'.length);
(card.querySelector('button') || card).click();
await until(() => document.querySelector('[data-testid="plan-canvas"] canvas'), 'the canvas');
const { nodes } = await api('/maps/' + mapId);
const node = nodes.find((n) => n.type !== 'root');
const row = await until(() => document.querySelector('[data-testid="outliner-node-' + node.id + '"]'), 'the outline');
// Once the editor has settled (its first drawing can hold the page a while),
// so that the page answers at once.
for (let calm = 0; calm < 10;) {
  const before = performance.now();
  await wait(50);
  calm = performance.now() - before < 150 ? calm + 1 : 0;
}
`;

// What the engine holds of one node, read by a restarted program.
export const readNode = (mapId, nodeId) => `
const map = await (await fetch(window.__VELMORANT_API_BASE__ + '/api/maps/${mapId}')).json();
return map.nodes.find((n) => n.id === '${nodeId}');`;

// Types a new title for that node in its outline field and leaves it there,
// not confirmed.
export const TYPE_TITLE = (title) => `
row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
const field = await until(() => document.querySelector('[data-testid="outliner-rename-input"]'), 'the rename field');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, ${JSON.stringify(title)});
field.dispatchEvent(new Event('input', { bubbles: true }));
`;
