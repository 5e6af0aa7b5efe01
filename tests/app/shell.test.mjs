// The desktop shell as a whole: start-up with the real engine, the engine's
// contract, start-up failures in both languages, the single-instance
// hand-over and the page's commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  install, Running, childrenOf, environOf, cmdlineOf, windowsNamed, waitForWindow, geometry, minSize,
  pressKey, closeWindow, focusedWindow, focusRoot, waitGone, waitUntil,
} from './harness.mjs';

// A stand-in engine: records its argument and environment, writes a few
// awkward lines, then answers the health probe (unless told to stay silent).
const fakeEngine = ({ silent = false } = {}) => `
import { createServer } from 'node:http';
import { createServer as createTcp } from 'node:net';
import { writeFileSync } from 'node:fs';
writeFileSync(new URL('./seen.json', import.meta.url), JSON.stringify({ argv: process.argv.slice(1), env: process.env }));
process.stdout.write('plain line\\n');
process.stdout.write('windows line\\r\\n');
process.stderr.write(Buffer.from([0x62, 0x61, 0x64, 0x20, 0xc3, 0x28, 0x0a]));
const port = Number(process.env.PORT);
if (${silent}) {
  createTcp(() => {}).listen(port, '127.0.0.1');
} else {
  createServer((req, res) => res.end('ok')).listen(port, '127.0.0.1');
}
`;

const ENGINE_VARS = ['PORT', 'HOST', 'NODE_ENV', 'VELMORANT_SIDECAR', 'SQLITE_PATH', 'MEDIA_STORAGE_DIR',
  'MIGRATIONS_DIR', 'WHISPER_BIN', 'WHISPER_MODEL', 'FFMPEG_BIN', 'FFPROBE_BIN'];

function engineOf(run) {
  const kids = childrenOf(run.pid).filter((pid) => cmdlineOf(pid).some((a) => a.endsWith('server.mjs')));
  return kids;
}

test('healthy start: engine on the chosen port, one window, page sees the engine, clean end on SIGTERM', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const run = new Running(inst, {
    env: { VELMORANT_TEST_PAGE_SCRIPT: 'return [window.__VELMORANT_API_BASE__, typeof window.__VELMORANT_SHELL__?.invoke, window.__VELMORANT_MOUNTED__ === true];' },
  });
  t.after(() => run.stop());

  const [, port] = await run.waitFor(/^sidecar sano su 127\.0\.0\.1:(\d+)$/);
  const engines = engineOf(run);
  assert.equal(engines.length, 1);
  assert.equal(environOf(engines[0]).PORT, port);

  const [win] = await waitForWindow('Velmorant');
  assert.equal(windowsNamed('Velmorant').length, 1);
  assert.deepEqual(geometry(win), { width: 1440, height: 900 });
  assert.deepEqual(minSize(win), { width: 1024, height: 680 });

  const [, result] = await run.waitFor(/^test: risultato (.*)$/);
  assert.deepEqual(JSON.parse(result), [`http://127.0.0.1:${port}`, 'function', true]);

  run.proc.kill('SIGTERM');
  assert.deepEqual(await run.waitExit(), { code: 0, signal: null });
  assert.equal(run.log().filter((l) => l === 'sidecar terminato').length, 1);
  assert.ok(await waitGone(engines[0]), 'the engine ended');
  assert.ok(existsSync(join(inst.dataDir, 'db', 'velmorant.db')));
});

test('closing the window ends the engine once and the program with code 0', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const run = new Running(inst);
  t.after(() => run.stop());
  await run.waitFor(/^test: pagina caricata$/);
  const [engine] = engineOf(run);
  const [win] = await waitForWindow('Velmorant');
  closeWindow(win);
  assert.deepEqual(await run.waitExit(), { code: 0, signal: null });
  assert.equal(run.log().filter((l) => l === 'sidecar terminato').length, 1);
  assert.ok(await waitGone(engine), 'the engine ended');
});

test('engine contract: one argument, eleven variables, output echoed line by line', async (t) => {
  const inst = install({ engine: fakeEngine() });
  t.after(inst.cleanup);
  mkdirSync(join(inst.app, 'resources', 'ffmpeg'), { recursive: true });
  writeFileSync(join(inst.app, 'resources', 'ffmpeg', 'ffprobe'), '');
  const run = new Running(inst);
  t.after(() => run.stop());
  const [, port] = await run.waitFor(/^sidecar sano su 127\.0\.0\.1:(\d+)$/);
  await run.waitFor(/^backend: bad /);

  const seen = JSON.parse(readFileSync(join(inst.sidecar, 'seen.json'), 'utf8'));
  assert.deepEqual(seen.argv, [join(inst.sidecar, 'server.mjs')]);
  const res = join(inst.app, 'resources');
  const expected = {
    PORT: port,
    HOST: '127.0.0.1',
    NODE_ENV: 'production',
    VELMORANT_SIDECAR: '1',
    SQLITE_PATH: join(inst.dataDir, 'db', 'velmorant.db'),
    MEDIA_STORAGE_DIR: join(inst.dataDir, 'media'),
    MIGRATIONS_DIR: join(res, 'sidecar', 'migrations'),
    WHISPER_BIN: 'whisper-cli',
    WHISPER_MODEL: join(inst.dataDir, 'models', 'ggml-small-q5_1.bin'),
    FFMPEG_BIN: 'ffmpeg',
    FFPROBE_BIN: join(res, 'ffmpeg', 'ffprobe'),
  };
  assert.deepEqual(Object.fromEntries(ENGINE_VARS.map((k) => [k, seen.env[k]])), expected);
  for (const d of ['db', 'media', 'models']) assert.ok(existsSync(join(inst.dataDir, d)), d);

  // Each line keeps its own terminator, then the log's line feed.
  const text = run.lines.join('\n');
  assert.match(text, /\[velmorant\] backend: plain line\n\n/);
  assert.match(text, /\[velmorant\] backend: windows line\r\n\n/);
  assert.match(text, /\[velmorant\] backend: bad \uFFFD\(\n\n/);
});

const failures = [
  {
    name: 'missing engine script',
    lang: 'it',
    prepare: (inst) => rmSync(join(inst.sidecar, 'server.mjs')),
    text: (inst) => `Impossibile avviare il motore locale (sidecar): bundle backend assente: ${join(inst.sidecar, 'server.mjs')}`,
  },
  {
    name: 'missing node',
    lang: 'en',
    prepare: (inst) => rmSync(join(inst.app, 'node')),
    text: () => /^Unable to start the local engine \(sidecar\): spawn: No such file or directory \(os error 2\)$/,
  },
  {
    name: 'data folder is a file',
    lang: 'it',
    prepare: (inst) => writeFileSync(inst.dataDir, 'not a folder'),
    text: () => /^Impossibile avviare il motore locale \(sidecar\): creazione db: .* \(os error \d+\)$/,
  },
  {
    name: 'engine never answers',
    lang: 'en',
    engine: fakeEngine({ silent: true }),
    env: { VELMORANT_TEST_HEALTH_TIMEOUT_MS: '1500' },
    text: () => 'The local engine is not responding (/healthz) after 90s: close and reopen the app.',
  },
];

for (const f of failures) {
  test(`start-up failure (${f.lang}): ${f.name}: error dialog, no window, code 1 once dismissed`, async (t) => {
    const inst = install({ engine: f.engine });
    t.after(inst.cleanup);
    f.prepare?.(inst);
    const run = new Running(inst, { env: { LANGUAGE: f.lang === 'en' ? 'en_GB:en' : 'it_IT:it', ...f.env } });
    t.after(() => run.stop());

    const [, text] = await run.waitFor(/^FATALE: (.*)$/);
    const expected = f.text(inst);
    if (expected instanceof RegExp) assert.match(text, expected);
    else assert.equal(text, expected);
    const title = f.lang === 'en' ? 'Velmorant \u2014 startup error' : "Velmorant \u2014 errore all'avvio";
    const [dialog] = await waitForWindow(title);
    assert.equal(run.log().filter((l) => l.startsWith('FATALE: ')).length, 1);
    assert.deepEqual(windowsNamed('Velmorant'), []);
    const engines = engineOf(run);

    pressKey(dialog, 'Return');
    assert.deepEqual(await run.waitExit(), { code: 1, signal: null });
    for (const pid of engines) assert.ok(await waitGone(pid), 'the engine ended');
    assert.equal(run.log().filter((l) => l === 'sidecar terminato').length, engines.length ? 1 : 0);
  });
}

test('a second copy hands over to the first and ends with code 0, starting no engine', async (t) => {
  const inst = install({ engine: fakeEngine() });
  t.after(inst.cleanup);
  const first = new Running(inst);
  t.after(() => first.stop());
  await first.waitFor(/^sidecar sano su /);
  const [win] = await waitForWindow('Velmorant');
  focusRoot();
  assert.notEqual(focusedWindow(), win);

  const second = new Running(inst, { args: ['--flag', '/tmp/some file'] });
  t.after(() => second.stop());
  assert.deepEqual(await second.waitExit(), { code: 0, signal: null });
  assert.deepEqual(second.log(), []);
  assert.equal(engineOf(first).length, 1);
  assert.deepEqual(windowsNamed('Velmorant'), [win]);
  assert.equal(first.status, undefined);
  // The first copy's window is presented.
  await waitUntil(() => focusedWindow() === win);
  assert.equal(focusedWindow(), win);
});

test('page commands: set_ui_lang and the refusal texts', async (t) => {
  const inst = install({ engine: fakeEngine() });
  t.after(inst.cleanup);
  const script = `
    const shell = window.__VELMORANT_SHELL__;
    const attempt = async (cmd, args) => {
      try { return { ok: await shell.invoke(cmd, args) }; } catch (e) { return { err: e }; }
    };
    return {
      en: await attempt('set_ui_lang', { lang: 'en' }),
      missing: await attempt('set_ui_lang', {}),
      number: await attempt('set_ui_lang', { lang: 1 }),
      unknown: await attempt('set_theme', {}),
      capital: await attempt('Check_updates', {}),
      notGranted: await attempt('plugin:window|set_title', { title: 'x' }),
      dialog: await attempt('plugin:dialog|message', { message: 'x' }),
      open: await attempt('plugin:shell|open', { path: 'https://example.org' }),
    };`;
  const run = new Running(inst, { env: { VELMORANT_TEST_PAGE_SCRIPT: script } });
  t.after(() => run.stop());
  const [, result] = await run.waitFor(/^test: risultato (.*)$/);
  const r = JSON.parse(result);
  assert.deepEqual(r.en, { ok: null });
  assert.deepEqual(r.missing, { err: 'invalid args `lang` for command `set_ui_lang`: command set_ui_lang missing required key lang' });
  assert.deepEqual(r.number, { err: 'invalid args `lang` for command `set_ui_lang`: invalid type: number, expected a string' });
  assert.deepEqual(r.unknown, { err: 'Command set_theme not found' });
  assert.deepEqual(r.capital, { err: 'Command Check_updates not found' });
  assert.deepEqual(r.notGranted, { err: 'Command plugin:window|set_title not allowed by ACL' });
  assert.deepEqual(r.dialog, { err: 'Command plugin:dialog|message not allowed by ACL' });
  assert.deepEqual(r.open, { err: 'Command plugin:shell|open not allowed by ACL' });
});
