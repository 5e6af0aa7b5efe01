// The interface core in Chromium against the real engine: language, consent,
// feedback through the engine's outbox, and the error-report client that is
// fetched only after consent.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { REPO_ROOT, browserSuite, checkPrerequisites, launchBrowser, startStaticServer, tempDir } from './lib/harness.mjs';

/**
 * A small receiver on 127.0.0.1 that records every request. `port` 0 picks a
 * free one. It answers CORS for any page, as a report service does.
 * @param {number} [port]
 */
function startReceiver(port = 0) {
  /** @type {Array<{ method: string, url: string, headers: http.IncomingHttpHeaders, body: string }>} */
  const received = [];
  /** @type {Set<() => void>} */
  const waiters = new Set();
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      received.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body });
      for (const w of waiters) w();
      res.writeHead(200, {
        'Content-Type': 'application/json',
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Headers': '*',
      });
      res.end('{}');
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const address = server.address();
      resolve({
        port: typeof address === 'object' && address ? address.port : 0,
        received,
        /** Resolves once a request matches. */
        waitFor: (/** @type {(r: typeof received[number]) => boolean} */ test, timeout = 10000) =>
          new Promise((done, fail) => {
            const check = () => {
              const hit = received.find(test);
              if (hit) {
                waiters.delete(check);
                clearTimeout(timer);
                done(hit);
              }
            };
            const timer = setTimeout(() => {
              waiters.delete(check);
              fail(new Error(`no matching request within ${timeout} ms; got ${JSON.stringify(received.map((r) => r.url))}`));
            }, timeout);
            waiters.add(check);
            check();
          }),
        close: () => new Promise((done) => {
          server.closeAllConnections();
          server.close(() => done(undefined));
        }),
      });
    });
  });
}

/** A free loopback port, released again (nothing listens on it afterwards). */
async function freePort() {
  const r = await startReceiver();
  await r.close();
  return r.port;
}

describe('interface core in Chromium', () => {
  const suite = browserSuite();

  async function openPage({ automation = true } = {}) {
    const page = await suite.browser.context.newPage();
    if (!automation) {
      // The frame never offers the consent to an automated browser; look like a person.
      await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => false }));
    }
    /** @type {string[]} */
    const problems = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    return { page, problems };
  }

  it('switching the language changes the page, html[lang] and the stored choice', async () => {
    const { page, problems } = await openPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.evaluate(() => localStorage.setItem('velmorant.lang', 'it'));
      await page.reload();
      await page.getByTestId('nav-settings').waitFor();
      assert.equal(await page.getByTestId('nav-settings').textContent(), 'Impostazioni AI');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'it');

      await page.getByTestId('lang-select').selectOption('en');
      assert.equal(await page.getByTestId('nav-settings').textContent(), 'AI Settings');
      assert.equal(await page.getByRole('navigation').getAttribute('aria-label'), 'Main view');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');

      await page.reload();
      await page.getByTestId('nav-settings').waitFor();
      assert.equal(await page.getByTestId('nav-settings').textContent(), 'AI Settings');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await page.getByTestId('update-ctl').count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await page.evaluate(() => localStorage.removeItem('velmorant.lang')).catch(() => {});
      await page.close();
    }
  });

  it('offers the consent on a first start and keeps the answer across a reload', async () => {
    const { page, problems } = await openPage({ automation: false });
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.evaluate(() => localStorage.removeItem('velmorant.telemetry'));
      await page.reload();
      const dialog = page.getByTestId('telemetry-consent');
      await dialog.waitFor();
      assert.equal(await page.getByRole('dialog').count(), 1);
      await page.getByTestId('telemetry-consent-no').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('velmorant.telemetry')), 'off');

      await page.reload();
      await page.getByTestId('nav-home').waitFor();
      await page.waitForTimeout(200);
      assert.equal(await dialog.count(), 0);

      // Closing it with Escape also answers "off".
      await page.evaluate(() => localStorage.removeItem('velmorant.telemetry'));
      await page.reload();
      await dialog.waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('velmorant.telemetry')), 'off');
      assert.deepEqual(problems, []);
    } finally {
      await page.evaluate(() => localStorage.removeItem('velmorant.telemetry')).catch(() => {});
      await page.close();
    }
  });

  it('feedback waits in the outbox without a delivery address and is delivered once a receiver comes up', async () => {
    const { page, problems } = await openPage();
    /** @type {Awaited<ReturnType<typeof startReceiver>> | undefined} */
    let receiver;
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.evaluate(() => localStorage.setItem('velmorant.lang', 'it'));
      await page.reload();
      await page.getByTestId('feedback-open').click();
      const message = 'Il pulsante di esportazione non fa nulla — è un test automatico.';
      await page.getByTestId('feedback-category').selectOption('richiesta');
      await page.getByTestId('feedback-message').fill(message);
      await page.getByTestId('feedback-contact').fill('tester@example.com');
      await page.getByTestId('feedback-submit').click();
      const result = page.getByTestId('feedback-result');
      await result.waitFor();
      assert.equal(
        await result.textContent(),
        'Salvato: verrà inviato appena la connessione torna (nessun azione richiesta).',
      );
      await page.getByTestId('feedback-close').click();
      await page.getByTestId('feedback-dialog').waitFor({ state: 'detached' });

      const status = () => page.evaluate(async () => (await fetch('/api/feedback/status')).json());
      assert.deepEqual(await status(), { pending: 1 });

      // The engine comes back with an address where nobody listens yet: the
      // message stays queued.
      const port = await freePort();
      await suite.restartEngine({ VELMORANT_FEEDBACK_URL: `http://127.0.0.1:${port}/feedback` });
      assert.deepEqual(await status(), { pending: 1 });

      receiver = await startReceiver(port);
      const retry = await page.evaluate(async () => {
        const res = await fetch('/api/feedback/retry', { method: 'POST' });
        return { status: res.status, body: await res.json() };
      });
      assert.deepEqual(retry, { status: 200, body: { drained: 1, remaining: 0 } });
      const delivered = await receiver.waitFor((r) => r.url === '/feedback');
      assert.equal(delivered.method, 'POST');
      const sent = JSON.parse(delivered.body);
      assert.equal(sent.message, message);
      assert.equal(sent.category, 'richiesta');
      assert.equal(sent.contact, 'tester@example.com');
      assert.equal(sent.client, 'desktop');
      assert.deepEqual(await status(), { pending: 0 });
      assert.deepEqual(problems, []);
    } finally {
      await receiver?.close();
      await page.evaluate(() => localStorage.removeItem('velmorant.lang')).catch(() => {});
      await page.close();
    }
  });
});

describe('error-report client in Chromium', () => {
  const out = tempDir('velmorant-e2e-dist-');
  /** @type {Awaited<ReturnType<typeof startReceiver>>} */
  let reports;
  /** @type {import('./lib/harness.mjs').StaticServer} */
  let site;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;

  before(async () => {
    checkPrerequisites();
    reports = await startReceiver();
    // A build of the interface with an endpoint built in: the local receiver.
    const frontend = path.join(REPO_ROOT, 'frontend');
    const build = spawnSync(process.execPath, [path.join(frontend, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--outDir', out.dir, '--emptyOutDir', '--logLevel', 'error'], {
      cwd: frontend,
      env: { ...process.env, VITE_ERROR_REPORT_DSN: `http://0123456789abcdef0123456789abcdef@127.0.0.1:${reports.port}/42` },
      encoding: 'utf8',
    });
    assert.equal(build.status, 0, build.stderr);
    site = await startStaticServer(out.dir);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await site?.close();
    await reports?.close();
    out.remove();
  });

  it('is fetched only with consent, and sends the error and the version without breadcrumbs or sessions', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => false }));
    /** @type {string[]} */
    const scripts = [];
    page.on('request', (req) => {
      if (req.resourceType() === 'script') scripts.push(new URL(req.url()).pathname);
    });
    const chunkRequests = () => scripts.filter((p) => /errorReportClient/.test(p));
    try {
      await page.goto(`${site.origin}/`);
      await page.getByTestId('telemetry-consent').waitFor();
      // Some activity that a default client would record as breadcrumbs.
      await page.evaluate(() => console.log('private note: map "Segreto"'));
      await page.getByTestId('telemetry-consent-yes').click();
      assert.equal(await page.evaluate(() => localStorage.getItem('velmorant.telemetry')), 'on');
      await page.getByTestId('nav-maps').click();
      await page.waitForTimeout(300);
      // Consent only takes effect at the next start.
      assert.deepEqual(chunkRequests(), []);
      assert.equal(reports.received.length, 0);

      await page.reload();
      await page.getByTestId('nav-home').waitFor();
      await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.includes('errorReportClient')));
      assert.equal(chunkRequests().length, 1);
      await page.evaluate(() => console.log('private note: map "Segreto"'));
      await page.getByTestId('nav-sync').click();
      await page.evaluate(() => fetch('/healthz').catch(() => {}));
      await page.evaluate(() => setTimeout(() => { throw new Error('e2e boom'); }));

      const report = await reports.waitFor((r) => r.body.includes('e2e boom'));
      assert.match(report.url, /^\/api\/42\/envelope\//);
      const items = report.body.split('\n').filter(Boolean).map((line) => JSON.parse(line));
      const event = items.find((i) => i.exception);
      assert.ok(event, report.body);
      assert.equal(event.release, 'velmorant@0.5.0');
      assert.deepEqual(event.breadcrumbs ?? [], []);
      assert.equal(event.user?.ip_address, undefined);
      assert.doesNotMatch(report.body, /Segreto/);
      assert.equal(reports.received.some((r) => /"type":"session"/.test(r.body)), false);

      // Back to "off" at the next start: nothing is fetched.
      await page.evaluate(() => localStorage.setItem('velmorant.telemetry', 'off'));
      const before = chunkRequests().length;
      const fresh = await browser.context.newPage();
      fresh.on('request', (req) => {
        if (/errorReportClient/.test(req.url())) scripts.push(new URL(req.url()).pathname);
      });
      await fresh.goto(`${site.origin}/`);
      await fresh.getByTestId('nav-home').waitFor();
      await fresh.waitForTimeout(300);
      assert.equal(chunkRequests().length, before);
      await fresh.close();
    } finally {
      await page.close();
    }
  });
});
