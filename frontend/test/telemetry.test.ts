import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { APP_VERSION } from '../src/core/version';

// The error-report client module, replaced by a controllable fake.
const client = vi.hoisted(() => ({
  startClient: vi.fn(),
  stopClient: vi.fn(async () => {}),
  loadGate: null as null | Promise<void>,
  loadFails: false,
  loads: 0,
}));

const DSN = 'https://0123456789abcdef0123456789abcdef@errors.velmorant.example/7';

async function fresh(dsn = DSN) {
  vi.resetModules();
  // A fresh fake module for every load of the telemetry module, so that each
  // dynamic import runs the factory (and its gate and failure) anew.
  vi.doMock('../src/core/errorReportClient', async () => {
    client.loads++;
    if (client.loadGate) await client.loadGate;
    if (client.loadFails) throw new Error('chunk failed to load');
    return { startClient: client.startClient, stopClient: client.stopClient };
  });
  vi.stubEnv('VITE_ERROR_REPORT_DSN', dsn);
  return import('../src/core/telemetry');
}

function gate() {
  let open!: () => void;
  client.loadGate = new Promise<void>((r) => (open = r));
  return () => open();
}

beforeEach(() => {
  client.startClient.mockReset();
  client.stopClient.mockReset();
  client.loadGate = null;
  client.loadFails = false;
  client.loads = 0;
  window.localStorage.clear();
});
afterEach(() => vi.unstubAllEnvs());

describe('consent storage', () => {
  it.each([
    ['on', 'on'],
    ['off', 'off'],
    ['yes', null],
    [null, null],
  ])('stored %j reads %j', async (stored, expected) => {
    const t = await fresh();
    if (stored) window.localStorage.setItem('velmorant.telemetry', stored);
    expect(t.getTelemetryConsent()).toBe(expected);
  });

  it('tolerates a failing storage', async () => {
    const t = await fresh();
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(() => t.setTelemetryConsent('on')).not.toThrow();
    expect(t.getTelemetryConsent()).toBeNull();
  });
});

describe('error reporting', () => {
  it('the endpoint is trimmed; its host is shown', async () => {
    const t = await fresh(`  ${DSN}\n`);
    expect(t.errorReportDsn()).toBe(DSN);
    expect(t.errorReportHost()).toBe('errors.velmorant.example');
  });

  it('without an endpoint gives false and loads nothing', async () => {
    const t = await fresh('  ');
    await expect(t.startErrorReporting()).resolves.toBe(false);
    expect(client.loads).toBe(0);
    expect(t.isErrorReportingStarted()).toBe(false);
  });

  it('starts once with the endpoint and the release; a second start starts nothing new', async () => {
    const t = await fresh();
    await expect(t.startErrorReporting()).resolves.toBe(true);
    await expect(t.startErrorReporting()).resolves.toBe(true);
    expect(client.startClient).toHaveBeenCalledTimes(1);
    expect(client.startClient).toHaveBeenCalledWith(DSN, `velmorant@${APP_VERSION}`);
    expect(t.isErrorReportingStarted()).toBe(true);
  });

  it('two quick starts while loading initialise once', async () => {
    const t = await fresh();
    const open = gate();
    const a = t.startErrorReporting();
    const b = t.startErrorReporting();
    open();
    await expect(Promise.all([a, b])).resolves.toEqual([true, true]);
    expect(client.loads).toBe(1);
    expect(client.startClient).toHaveBeenCalledTimes(1);
  });

  it('a stop while the client loads leaves reporting stopped', async () => {
    const t = await fresh();
    const open = gate();
    const start = t.startErrorReporting();
    const stop = t.stopErrorReporting();
    open();
    await expect(start).resolves.toBe(false);
    await stop;
    expect(client.startClient).not.toHaveBeenCalled();
    expect(t.isErrorReportingStarted()).toBe(false);
  });

  it('start, stop, start while loading: the last word wins and reporting runs', async () => {
    const t = await fresh();
    const open = gate();
    const first = t.startErrorReporting();
    const stop = t.stopErrorReporting();
    const second = t.startErrorReporting();
    open();
    await stop;
    await expect(Promise.all([first, second])).resolves.toEqual([true, true]);
    expect(client.startClient).toHaveBeenCalledTimes(1);
    expect(client.stopClient).not.toHaveBeenCalled();
    expect(t.isErrorReportingStarted()).toBe(true);
  });

  it('stop closes a running client; a stop without a start does nothing', async () => {
    const t = await fresh();
    await t.stopErrorReporting();
    expect(client.stopClient).not.toHaveBeenCalled();
    await t.startErrorReporting();
    await t.stopErrorReporting();
    expect(client.stopClient).toHaveBeenCalledTimes(1);
    expect(t.isErrorReportingStarted()).toBe(false);
    await expect(t.startErrorReporting()).resolves.toBe(true);
    expect(client.startClient).toHaveBeenCalledTimes(2);
  });

  it('a client that fails to load counts as not started', async () => {
    const t = await fresh();
    client.loadFails = true;
    await expect(t.startErrorReporting()).resolves.toBe(false);
    expect(t.isErrorReportingStarted()).toBe(false);
    expect(client.loads).toBe(1);
  });

  it('a client that throws while starting counts as not started', async () => {
    const t = await fresh();
    client.startClient.mockImplementationOnce(() => {
      throw new Error('bad dsn');
    });
    await expect(t.startErrorReporting()).resolves.toBe(false);
    expect(t.isErrorReportingStarted()).toBe(false);
  });
});
