// A bare Node HTTP server that answers a node PATCH the way the engine does
// (reads the JSON body, answers a record of the same size) with nothing else:
// no guards, no database. Its figures under the same client show what Node's
// HTTP itself costs, beside the engine's.
//   node bench/lib/bare-server.mjs   → prints "listening on 127.0.0.1:PORT"
import http from 'node:http';

const record = (/** @type {string} */ id, /** @type {any} */ body) => ({
  id,
  mapId: '00000000-0000-4000-8000-000000000000',
  type: 'node',
  entityType: null,
  title: 'n0',
  contentJson: {},
  metadata: {},
  positionX: body.positionX,
  positionY: body.positionY,
  parentId: '00000000-0000-4000-8000-000000000001',
  styleJson: {},
  collapsed: false,
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: new Date().toISOString(),
});

const server = http.createServer((req, res) => {
  /** @type {Buffer[]} */
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const text = JSON.stringify({ node: record((req.url ?? '').slice('/api/nodes/'.length), body) });
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  });
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
server.listen(0, '127.0.0.1', () => {
  const address = server.address();
  console.log(`listening on 127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`);
});
