/// <reference types="node" />
// The map store against the real engine, started as a child process.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import { planApi } from '../../src/plan/api';
import { flushPendingPositionsNow, setPlanClient, useMapStore } from '../../src/plan/store';

const SIDECAR = path.resolve(__dirname, '../../../resources/sidecar');
let child: ChildProcess;
let dataDir: string;
let base = '';
const realFetch = globalThis.fetch;

beforeAll(async () => {
  dataDir = mkdtempSync(path.join(os.tmpdir(), 'velmorant-plan-'));
  child = spawn(process.execPath, [path.join(SIDECAR, 'server.mjs')], {
    env: {
      PATH: process.env.PATH ?? '',
      PORT: '0',
      HOST: '127.0.0.1',
      SQLITE_PATH: path.join(dataDir, 'db', 'velmorant.db'),
      MIGRATIONS_DIR: path.join(SIDECAR, 'migrations'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const port = await new Promise<number>((resolve, reject) => {
    let out = '';
    // Only a hung start reaches this: a start takes seconds on a small machine busy with other test files.
    const timer = setTimeout(() => reject(new Error('engine did not start:\n' + out)), 90_000);
    const onData = (chunk: Buffer) => {
      out += chunk.toString();
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout!.on('data', onData);
    child.stderr!.on('data', onData);
    child.on('exit', (code) => reject(new Error(`engine exited (${code}):\n${out}`)));
  });
  base = `http://127.0.0.1:${port}`;
  vi.stubGlobal('fetch', (url: string, init?: RequestInit) => realFetch(base + url, init));
  setPlanClient(planApi);
  useLangStore.setState({ lang: 'en' });
}, 100_000);

afterAll(() => {
  vi.unstubAllGlobals();
  child?.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const st = () => useMapStore.getState();

describe('map store with the engine', () => {
  it('seeds the examples once, then creates a map and undoes and redoes three steps each way', async () => {
    await st().refreshMaps();
    const seeded = st().maps.length;
    expect(seeded).toBeGreaterThan(0);
    await st().refreshMaps();
    expect(st().maps).toHaveLength(seeded);

    const map = await st().createMap('Engine map');
    expect(map).not.toBeNull();
    await st().openMap(map!.id);
    expect(st().map?.id).toBe(map!.id);
    const parent = st().map!.rootNodeId;

    const a = await st().createNode({ parentId: parent, title: 'A', positionX: 300, positionY: 10 });
    const b = await st().createNode({ parentId: a!.id, title: 'B' });
    expect(await st().createConnection(a!.id, b!.id, 'supports')).toBe(true);
    expect(await st().deleteNode(a!.id)).toBe(true);
    expect(st().nodes.get(b!.id)?.parentId).toBeNull();

    for (let i = 0; i < 3; i++) await st().undo();
    // The deletion undone: A is back (new id) with B under it; then the connection and B's creation undone.
    const titles = () => [...st().nodes.values()].map((n) => n.title).sort();
    expect(titles()).toContain('A');
    expect(titles()).not.toContain('B');
    expect(st().connections.size).toBe(0);

    for (let i = 0; i < 3; i++) await st().redo();
    expect(titles()).not.toContain('A');
    const bNow = [...st().nodes.values()].find((n) => n.title === 'B')!;
    expect(bNow.parentId).toBeNull();

    // What the store shows is what the engine holds.
    const fresh = await planApi.getMap(map!.id);
    expect(fresh.nodes.map((n) => n.title).sort()).toEqual(titles());
    expect(fresh.connections).toHaveLength(0);

    // Undo the redone deletion once more: the node, its child and its link come back from the engine.
    await st().undo();
    const again = await planApi.getMap(map!.id);
    const a2 = again.nodes.find((n) => n.title === 'A')!;
    const b2 = again.nodes.find((n) => n.title === 'B')!;
    expect(b2.parentId).toBe(a2.id);
    expect(again.connections).toEqual([expect.objectContaining({ sourceId: a2.id, targetId: b2.id, qualifier: 'supports' })]);
    expect(a2).toMatchObject({ positionX: 300, positionY: 10 });
  });

  it('reports an engine refusal as an error notice and keeps the state', async () => {
    const before = st().nodes;
    expect(await st().renameNode([...before.keys()][0]!, 'x'.repeat(100_000))).toBe(false);
    expect(st().flash?.kind).toBe('error');
    expect(st().nodes).toBe(before);
    flushPendingPositionsNow();
  });
});
