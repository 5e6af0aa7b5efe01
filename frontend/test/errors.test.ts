import { afterEach, describe, expect, it } from 'vitest';
// The engine's own list, read from its source so that a code added there
// without a text here fails this test.
import { ERROR_CODES } from '../../resources/sidecar/src/error-codes.mjs';
import { errorCodeText, formatApiError, type ErrorLike } from '../src/core/errors';
import { DICTIONARIES, useLangStore } from '../src/core/i18n';
import records from '../src/core/fixtures/records.json';

afterEach(() => useLangStore.setState({ lang: 'it' }));

describe('formatApiError', () => {
  const bodies = records.errorBodies;
  const cases: Array<[string, ErrorLike | null | undefined, string, string]> = [
    ['null', null, 'errore', 'error'],
    ['undefined', undefined, 'errore', 'error'],
    ['missing key with its variable', bodies.missingApiKey.error, 'Provider openai: API key richiesta (env OPENAI_API_KEY o body)', 'Provider openai: API key required (env OPENAI_API_KEY or request body)'],
    ['missing key without variable: the engine message', { code: 'MISSING_API_KEY', provider: 'openai', message: 'no key' }, 'no key', 'no key'],
    ['missing key with an empty variable', { code: 'MISSING_API_KEY', provider: 'openai', apiKeyEnv: '', message: 'no key' }, 'no key', 'no key'],
    ['missing key without variable or message', { code: 'MISSING_API_KEY', provider: 'openai' }, 'Provider openai: API key richiesta (env  o body)', 'Provider openai: API key required (env  or request body)'],
    ['missing key without provider: its message', { code: 'MISSING_API_KEY', provider: '', apiKeyEnv: 'X', message: 'raw' }, 'raw', 'raw'],
    ['wrong passphrase', bodies.syncWrongPassphrase.error, 'passphrase sbagliata: non corrisponde alla chiave già usata su questo storage', 'wrong passphrase: it does not match the key already used on this storage'],
    ['database', bodies.databaseError.error, 'database non raggiungibile', 'database unreachable'],
    ['network, whatever its message', { code: 'NETWORK', message: 'backend non raggiungibile' }, 'backend non raggiungibile', 'backend unreachable'],
    ['another code: its message', bodies.sourceHasCitations.error, 'source is cited', 'source is cited'],
    ['an empty message stays empty', { code: 'X', message: '' }, '', ''],
    ['no message: the code', { code: 'TIMEOUT' }, 'TIMEOUT', 'TIMEOUT'],
    ['no message, an engine code: its text', { code: 'ALREADY_CONNECTED' }, 'questi due nodi sono già collegati', 'these two nodes are already connected'],
    ['an engine code with a message: the message', { code: 'ALREADY_CONNECTED', message: 'raw' }, 'raw', 'raw'],
    ['no message, a code named like an object member', { code: 'constructor' }, 'constructor', 'constructor'],
    ['neither', {}, 'errore', 'error'],
  ];

  it.each(cases)('%s', (_label, error, itText, enText) => {
    useLangStore.setState({ lang: 'it' });
    expect(formatApiError(error)).toBe(itText);
    useLangStore.setState({ lang: 'en' });
    expect(formatApiError(error)).toBe(enText);
  });

  it('formats an Error value by its message', () => {
    expect(formatApiError(new SyntaxError('Unexpected token < in JSON'))).toBe('Unexpected token < in JSON');
  });
});

describe("the engine's error codes", () => {
  it('each has a text in both languages', () => {
    const codes = Object.keys(ERROR_CODES);
    expect(codes).toContain('ALREADY_CONNECTED');
    const missing = codes.filter((code) => {
      const key = errorCodeText(code);
      return !key || !DICTIONARIES.it[key] || !DICTIONARIES.en[key];
    });
    expect(missing).toEqual([]);
  });
});
