// Updates and the speech model with the real program: the start-up prompt in
// both languages, the two page commands, a signed installer that ends the
// program, and the failure paths that keep it running and visible. The update
// server and the model host are a loopback HTTPS fake with a test CA.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  install, Running, childrenOf, cmdlineOf, windowsNamed, waitForWindow, pressKey, waitGone, waitUntil,
} from './harness.mjs';
import { startFixture, makeSigningKey, signFile } from '../fixtures/updates/server.mjs';
import { OPEN_MAP, TYPE_TITLE, readNode } from './page-scripts.mjs';

let fx;
let keys;
let work;
before(async () => {
  fx = await startFixture();
  work = mkdtempSync(join(tmpdir(), 'velmorant-update-app-'));
  keys = makeSigningKey(work, 'test');
});
after(async () => {
  await fx?.close();
  rmSync(work, { recursive: true, force: true });
});

// A signed test installer of exactly 1000 bytes that records its arguments.
function signedInstaller(record, name) {
  let script = `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n`;
  script += '#'.repeat(999 - script.length) + '\n';
  const file = join(work, name);
  writeFileSync(file, script, { mode: 0o600 });
  return { file, signature: signFile(keys, file), bytes: Buffer.from(script) };
}

function manifest(version, url, signature) {
  return JSON.stringify({ version, notes: 'n', pub_date: '2026-12-01T10:00:00Z', platforms: { 'linux-x86_64': { url, signature } } });
}

// Answers the given steps in turn, the last one for every later request.
function sequence(path, steps) {
  let n = 0;
  fx.route(path, async (req, res) => {
    const step = steps[Math.min(n++, steps.length - 1)];
    await step(req, res);
  });
}
const noUpdate = (req, res) => {
  res.writeHead(204);
  res.end();
};
// The start-up check and the page's first check may come in either order:
// both are answered "no update", the first once the second has come, so that
// the page's later calls meet the answers meant for them.
function startupAndPageCheck() {
  let secondCame;
  const second = new Promise((r) => {
    secondCame = r;
  });
  return [
    async (req, res) => {
      await second;
      noUpdate(req, res);
    },
    (req, res) => {
      secondCame();
      noUpdate(req, res);
    },
  ];
}

const status = (code) => (req, res) => {
  res.writeHead(code);
  res.end('no');
};
const json = (text) => (req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(text);
};
// Sends the package in chunks, each once the program (given by runOf) has
// logged the one before, so that every chunk is a progress line of its own;
// then the rest at once.
const progressLines = (run) => run.log().filter((l) => /^download aggiornamento: \d+\/\d+ byte$/.test(l)).length;
const servePackage = (pkg, runOf, chunks = [600, 400]) => async (req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(pkg.bytes.length) });
  let at = 0;
  for (const n of chunks) {
    const seen = progressLines(runOf());
    res.write(pkg.bytes.subarray(at, at + n));
    at += n;
    await waitUntil(() => progressLines(runOf()) > seen);
  }
  res.end(pkg.bytes.subarray(at));
};

// The program's temporary folder (where installers are written) is inside
// the install root, so each test's clean-up removes it.
function envFor(inst, prefix, extra = {}) {
  return {
    TMPDIR: inst.root,
    VELMORANT_TEST_UPDATE_ENDPOINT: fx.url(`/${prefix}/latest.json`),
    VELMORANT_TEST_UPDATE_PUBKEY: keys.pubkey,
    VELMORANT_TEST_CA_FILE: fx.ca,
    VELMORANT_TEST_MODEL_URL: fx.url(`/${prefix}/resolve/main/ggml-small-q5_1.bin`),
    // Some answers are held until the page is ready, which on a busy machine
    // can take longer than a short wait would allow.
    VELMORANT_TEST_HTTP_TIMEOUT_MS: '60000',
    ...extra,
  };
}

const engineOf = (run) => childrenOf(run.pid).filter((pid) => cmdlineOf(pid).some((a) => a.endsWith('server.mjs')));
const readArgs = (file) => readFileSync(file, 'utf8').split('\n').filter(Boolean);

test('Italian start-up prompt: the model is provisioned, Return installs, the engine ends, code 0', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const record = join(inst.root, 'installer-args');
  const pkg = signedInstaller(record, 'it.run');
  const model = Buffer.from('a small stand-in model\n'.repeat(100));
  fx.route('/it/resolve/main/ggml-small-q5_1.bin', (req, res) => {
    res.writeHead(200, { 'Content-Length': String(model.length) });
    res.end(model);
  });
  sequence('/it/latest.json', [json(manifest('v0.6.0', fx.url('/it/package'), pkg.signature))]);
  fx.route('/it/package', servePackage(pkg, () => run));

  const run = new Running(inst, {
    env: envFor(inst, 'it', {
      LANGUAGE: 'it_IT:it',
      VELMORANT_TEST_MODEL_SHA256: createHash('sha256').update(model).digest('hex'),
    }),
  });
  t.after(() => run.stop());
  await run.waitFor(/^modello pronto: /);
  assert.ok(run.log().includes(`modello pronto: ${join(inst.dataDir, 'models', 'ggml-small-q5_1.bin')}`));
  assert.ok(run.log().includes('download modello whisper (ggml-small-q5_1.bin, ~182MB)…'));
  assert.deepEqual(readFileSync(join(inst.dataDir, 'models', 'ggml-small-q5_1.bin')), model);

  await run.waitFor(/^aggiornamento disponibile: 0\.6\.0$/);
  const [prompt] = await waitForWindow('Aggiornamento disponibile');
  await waitForWindow('Velmorant');
  const engines = engineOf(run);
  assert.equal(engines.length, 1);
  pressKey(prompt, 'Return');

  assert.deepEqual(await run.waitExit(30_000), { code: 0, signal: null });
  const log = run.log();
  assert.deepEqual(log.filter((l) => l.startsWith('download aggiornamento')), [
    'download aggiornamento: 600/1000 byte',
    'download aggiornamento: 400/1000 byte',
  ]);
  assert.equal(log.filter((l) => l === 'sidecar terminato').length, 1);
  assert.ok(log.indexOf('sidecar terminato') > log.indexOf('download aggiornamento: 400/1000 byte'));
  await waitUntil(() => existsSync(record));
  assert.deepEqual(readArgs(record), ['/P', '/UPDATE', '/R', '/ARGS']);
  assert.ok(await waitGone(engines[0]), 'the engine ended');
});

test('English prompt after the page reports "en"; Escape does nothing', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const record = join(inst.root, 'installer-args');
  const pkg = signedInstaller(record, 'en.run');
  let pageReady;
  const ready = new Promise((r) => {
    pageReady = r;
  });
  // The manifest waits for the page's language report, so the prompt is
  // built after it.
  sequence('/en/latest.json', [async (req, res) => {
    await ready;
    json(manifest('0.6.0', fx.url('/en/package'), pkg.signature))(req, res);
  }]);
  let packageAsked = false;
  fx.route('/en/package', (req, res) => {
    packageAsked = true;
    servePackage(pkg, () => run)(req, res);
  });
  const run = new Running(inst, {
    env: envFor(inst, 'en', {
      LANGUAGE: 'it_IT:it',
      VELMORANT_TEST_PAGE_SCRIPT: "return await window.__VELMORANT_SHELL__.invoke('set_ui_lang', {lang: 'en'});",
    }),
  });
  t.after(() => run.stop());
  await run.waitFor(/^test: risultato null$/);
  pageReady();
  await run.waitFor(/^aggiornamento disponibile: 0\.6\.0$/);
  const [prompt] = await waitForWindow('Update available');
  assert.deepEqual(windowsNamed('Aggiornamento disponibile'), []);
  pressKey(prompt, 'Escape');
  await run.waitFor(/^aggiornamento rimandato: 0\.6\.0$/);
  assert.deepEqual(windowsNamed('Update available'), []);
  assert.equal(run.status, undefined);
  assert.equal(packageAsked, false);
  assert.equal(existsSync(record), false);
  assert.equal(windowsNamed('Velmorant').length, 1);
  assert.deepEqual(run.log().filter((l) => /aggiornamento: |installazione/.test(l)), []);
});

for (const lang of ['it', 'en']) {
  test(`prompted install that fails (${lang}): one log line, the error dialog, the program stays visible`, async (t) => {
    const inst = install();
    t.after(inst.cleanup);
    const pkg = signedInstaller(join(inst.root, 'never'), `fail-${lang}.run`);
    let pageReady;
    const ready = new Promise((r) => {
      pageReady = r;
    });
    sequence(`/fail-${lang}/latest.json`, [async (req, res) => {
      await ready;
      json(manifest('0.6.0', fx.url(`/fail-${lang}/package`), pkg.signature))(req, res);
    }]);
    fx.route(`/fail-${lang}/package`, status(404));
    const run = new Running(inst, {
      env: envFor(inst, `fail-${lang}`, {
        LANGUAGE: 'it_IT:it',
        VELMORANT_TEST_PAGE_SCRIPT: `return await window.__VELMORANT_SHELL__.invoke('set_ui_lang', {lang: '${lang}'});`,
      }),
    });
    t.after(() => run.stop());
    await run.waitFor(/^test: risultato null$/);
    pageReady();
    const [prompt] = await waitForWindow(lang === 'en' ? 'Update available' : 'Aggiornamento disponibile');
    pressKey(prompt, 'Return');
    await run.waitFor(/^installazione aggiornamento: /);
    assert.deepEqual(run.log().filter((l) => l.startsWith('installazione aggiornamento: ')), [
      'installazione aggiornamento: `Download request failed with status: 404 Not Found`',
    ]);
    const [dialog] = await waitForWindow(lang === 'en' ? 'Update' : 'Aggiornamento');
    assert.equal(windowsNamed('Velmorant').length, 1);
    pressKey(dialog, 'Return');
    await waitUntil(() => !windowsNamed(lang === 'en' ? 'Update' : 'Aggiornamento').length);
    assert.equal(run.status, undefined);
    assert.equal(windowsNamed('Velmorant').length, 1);
    assert.equal(run.log().filter((l) => l === 'sidecar terminato').length, 0);
  });
}

test('page commands: check_updates and install_update answers, then an install that ends the program', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const record = join(inst.root, 'installer-args');
  const pkg = signedInstaller(record, 'cmd.run');
  const other = signedInstaller(join(inst.root, 'other-args'), 'other.run');
  const offer = (path, signature = pkg.signature) => json(manifest('v0.6.0', fx.url(path), signature));
  sequence('/cmd/latest.json', [
    ...startupAndPageCheck(), // the start-up check and the first check_updates
    offer('/cmd/package'), // check_updates
    status(404), // check_updates
    json('{"version": "0.6.0", "platforms": {"windows-x86_64": {"url": "https://e.test/x", "signature": "s"}}}'),
    noUpdate, // install_update
    offer('/cmd/missing'), // install_update
    offer('/cmd/package', other.signature), // install_update: the signature of other bytes
    offer('/cmd/package'), // install_update: installs
  ]);
  fx.route('/cmd/missing', status(404));
  fx.route('/cmd/package', servePackage(pkg, () => run));
  const script = `
    const shell = window.__VELMORANT_SHELL__;
    const call = async (cmd) => { try { return { ok: await shell.invoke(cmd, { ignored: 1 }) }; } catch (e) { return { err: e }; } };
    const out = [];
    for (const cmd of ['check_updates', 'check_updates', 'check_updates', 'check_updates',
                       'install_update', 'install_update', 'install_update']) out.push(await call(cmd));
    shell.invoke('install_update', {}).then(() => console.log('answered'));
    return out;`;
  const run = new Running(inst, { env: envFor(inst, 'cmd', { VELMORANT_TEST_PAGE_SCRIPT: script }) });
  t.after(() => run.stop());
  await run.waitFor(/^sidecar sano su /);
  const engines = engineOf(run);
  const [, result] = await run.waitFor(/^test: risultato (.*)$/, 60_000);
  assert.equal(windowsNamed('Velmorant').length, 1);
  assert.deepEqual(JSON.parse(result), [
    { ok: { status: 'up_to_date' } },
    { ok: { status: 'available', version: '0.6.0' } },
    { err: 'Could not fetch a valid release JSON from the remote' },
    { err: 'None of the fallback platforms `["linux-x86_64-deb", "linux-x86_64"]` were found in the response `platforms` object' },
    { ok: null },
    { err: '`Download request failed with status: 404 Not Found`' },
    { err: 'The signature verification failed' },
  ]);
  assert.deepEqual(await run.waitExit(30_000), { code: 0, signal: null });
  const log = run.log();
  assert.equal(log.filter((l) => l === 'aggiornamento disponibile (su richiesta): 0.6.0').length, 1);
  assert.equal(log.filter((l) => l === 'download aggiornamento 0.6.0 (su richiesta)…').length, 3);
  assert.equal(log.filter((l) => l === 'sidecar terminato').length, 1);
  assert.ok(log.includes('download aggiornamento: 600/1000 byte'));
  assert.equal(log.filter((l) => /^(check aggiornamenti|installazione aggiornamento)/.test(l)).length, 0);
  await waitUntil(() => existsSync(record));
  assert.deepEqual(readArgs(record), ['/P', '/UPDATE', '/R', '/ARGS']);
  for (const pid of engines) assert.ok(await waitGone(pid), 'the engine ended');
});

test('a package address that is not https, or a package over the size limit, is refused and the program runs on', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const record = join(inst.root, 'installer-args');
  const pkg = signedInstaller(record, 'guard.run');
  const plain = `http://127.0.0.1:${fx.port}/guard/package`;
  const refusal = `The update package address must use a secure protocol like \`https\`: ${plain}`;
  // The plain address for the start-up check and the page's first two
  // calls (in whatever order they come); then the package over https,
  // 1000 bytes against a limit of 999.
  let secure = false;
  let asked = 0;
  let threeAsked;
  const three = new Promise((r) => {
    threeAsked = r;
  });
  fx.route('/guard/latest.json', (req, res) => {
    if (++asked === 3) threeAsked();
    json(manifest('0.6.0', secure ? fx.url('/guard/package') : plain, pkg.signature))(req, res);
  });
  fx.route('/guard/package', servePackage(pkg, () => run, []));
  const script = `
    const shell = window.__VELMORANT_SHELL__;
    const call = async (cmd) => { try { return { ok: await shell.invoke(cmd, {}) }; } catch (e) { return { err: e }; } };
    const out = [await call('check_updates'), await call('install_update')];
    let last;
    do {
      last = await call('install_update');
      await new Promise((r) => setTimeout(r, 100));
    } while (last.err === ${JSON.stringify(refusal)});
    return [...out, last];`;
  const run = new Running(inst, {
    env: envFor(inst, 'guard', { VELMORANT_TEST_UPDATE_MAX_BYTES: '999', VELMORANT_TEST_PAGE_SCRIPT: script }),
  });
  t.after(() => run.stop());
  await run.waitFor(/^check aggiornamenti: /);
  await three;
  secure = true;
  const [, result] = await run.waitFor(/^test: risultato (.*)$/, 60_000);
  assert.deepEqual(JSON.parse(result), [
    { err: refusal },
    { err: refusal },
    { err: 'The update package is larger than the limit of 999 bytes' },
  ]);
  assert.ok(run.log().includes(`check aggiornamenti: ${refusal}`));
  assert.deepEqual(windowsNamed('Aggiornamento disponibile'), []);
  assert.equal(run.status, undefined);
  assert.equal(windowsNamed('Velmorant').length, 1);
  // Nothing was fetched over plain http, nothing installed, nothing left behind.
  assert.equal(fx.requests.filter((r) => r.url === '/guard/package').length, 1);
  assert.equal(existsSync(record), false);
  assert.deepEqual(readdirSync(inst.root).filter((n) => n.includes('-updater-')), []);
});

test('an unreachable update endpoint gives one log line at start and nothing else', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const endpoint = 'https://127.0.0.1:9/latest.json';
  const run = new Running(inst, { env: envFor(inst, 'none', { VELMORANT_TEST_UPDATE_ENDPOINT: endpoint }) });
  t.after(() => run.stop());
  await run.waitFor(/^check aggiornamenti: /);
  assert.deepEqual(run.log().filter((l) => l.startsWith('check aggiornamenti: ')), [
    `check aggiornamenti: error sending request for url (${endpoint})`,
  ]);
  // The model host answered 404 (no route): logged once, nothing written.
  await run.waitFor(/^modello whisper: /);
  assert.ok(run.log().includes('modello whisper: HTTP 404 Not Found'));
  assert.equal(existsSync(join(inst.dataDir, 'models', 'ggml-small-q5_1.part')), false);
  assert.equal(windowsNamed('Velmorant').length, 1);
});

test('a signed Debian package goes to the elevation command as plain arguments', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const record = join(inst.root, 'elevation-args');
  const elevate = join(inst.root, 'elevate');
  writeFileSync(elevate, `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n`, { mode: 0o755 });
  const deb = join(work, 'package.deb');
  writeFileSync(deb, '!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n');
  const signature = signFile(keys, deb);
  // After the two checks, the page's install gets the package.
  sequence('/deb/latest.json', [
    ...startupAndPageCheck(),
    json(manifest('0.6.0', fx.url('/deb/package'), signature)),
  ]);
  fx.route('/deb/package', (req, res) => res.end(readFileSync(deb)));
  const script = `
    await window.__VELMORANT_SHELL__.invoke('check_updates', {});
    return await window.__VELMORANT_SHELL__.invoke('install_update', {});`;
  const run = new Running(inst, {
    env: envFor(inst, 'deb', { VELMORANT_TEST_ELEVATION: `${elevate} --flag`, VELMORANT_TEST_PAGE_SCRIPT: script }),
  });
  t.after(() => run.stop());
  assert.deepEqual(await run.waitExit(30_000), { code: 0, signal: null });
  assert.equal(run.log().filter((l) => l === 'sidecar terminato').length, 1);
  await waitUntil(() => existsSync(record));
  const args = readArgs(record);
  assert.equal(args.length, 4);
  assert.deepEqual(args.slice(0, 3), ['--flag', 'dpkg', '-i']);
  assert.match(args[3], /\/Velmorant-0\.6\.0-updater-[A-Za-z0-9]{6}\/Velmorant-0\.6\.0-installer\.deb$/);
  assert.deepEqual(readFileSync(args[3]), readFileSync(deb));
  assert.ok(args[3].startsWith(`${inst.root}/`));
});

test('an install asks the page to save first: a refused save stops it, a title being typed is kept', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const record = join(inst.root, 'installer-args');
  const pkg = signedInstaller(record, 'save.run');
  // After the two checks, each install is offered the package.
  sequence('/save/latest.json', [
    ...startupAndPageCheck(),
    json(manifest('0.6.0', fx.url('/save/package'), pkg.signature)),
  ]);
  fx.route('/save/package', servePackage(pkg, () => run, []));
  const script = `${OPEN_MAP}
    const shell = window.__VELMORANT_SHELL__;
    await shell.invoke('check_updates', {});
    const save = window.__VELMORANT_BEFORE_CLOSE__;
    window.__VELMORANT_BEFORE_CLOSE__ = async () => { throw new Error('the disk is full'); };
    let refused = null;
    try { await shell.invoke('install_update', {}); } catch (e) { refused = e; }
    window.__VELMORANT_BEFORE_CLOSE__ = save;
    ${TYPE_TITLE('Typed, then updated')}
    shell.invoke('install_update', {});
    return { refused, mapId, node };`;
  const run = new Running(inst, { env: envFor(inst, 'save', { VELMORANT_TEST_PAGE_SCRIPT: script }) });
  t.after(() => run.stop());
  const [, json1] = await run.waitFor(/^test: risultato (.*)$/, 90_000);
  const at = JSON.parse(json1);
  assert.match(at.refused ?? '', /^The update was not installed because the open work could not be saved: .*the disk is full/);
  assert.ok(at.mapId, json1);

  // The second install saves the typed title, then the installer ends the program.
  assert.deepEqual(await run.waitExit(60_000), { code: 0, signal: null });
  await waitUntil(() => existsSync(record));
  assert.deepEqual(readArgs(record), ['/P', '/UPDATE', '/R', '/ARGS']);
  assert.equal(fx.requests.filter((r) => r.url === '/save/package').length, 2);
  const again = new Running(inst, { env: envFor(inst, 'save-after', { VELMORANT_TEST_PAGE_SCRIPT: readNode(at.mapId, at.node.id) }) });
  t.after(() => again.stop());
  const [, json2] = await again.waitFor(/^test: risultato (.*)$/, 60_000);
  assert.equal(JSON.parse(json2).title, 'Typed, then updated');
});
