// The engine's catalogue, read for its type only: a code renamed or removed
// there fails the typecheck wherever the interface names it.
import type { ERROR_CODES } from '../../../resources/sidecar/src/error-codes.mjs';
import { DICTIONARIES, translate, type TextKey } from './i18n';

/** A code the engine can answer. */
export type EngineErrorCode = keyof typeof ERROR_CODES;

/** Whether `err` is an engine error with the given code. */
export function hasErrorCode(err: unknown, code: EngineErrorCode): boolean {
  return typeof err === 'object' && err !== null && (err as { code?: unknown }).code === code;
}

/** Anything with the members `formatApiError` reads. */
export interface ErrorLike {
  code?: unknown;
  message?: unknown;
  provider?: unknown;
  apiKeyEnv?: unknown;
}

const present = (v: unknown) => v !== null && v !== undefined;
const nonEmptyText = (v: unknown): v is string => typeof v === 'string' && v !== '';

/** Codes whose own text always replaces the error's message. */
const FIXED_TEXTS: { readonly [code in EngineErrorCode | 'NETWORK']?: TextKey } = {
  SYNC_WRONG_PASSPHRASE: 'errors.syncWrongPassphrase',
  DATABASE_ERROR: 'errors.databaseError',
  NETWORK: 'errors.network',
};

const own = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key);

function fixedText(code: unknown): TextKey | null {
  return typeof code === 'string' && own(FIXED_TEXTS, code) ? ((FIXED_TEXTS as Readonly<Record<string, TextKey>>)[code] ?? null) : null;
}

/**
 * The interface's text for an error code, or null when it has none. Every
 * code the engine answers has one (the engine's list and these texts are
 * checked together by a test).
 */
export function errorCodeText(code: unknown): TextKey | null {
  if (typeof code !== 'string') return null;
  // "ALREADY_CONNECTED" has the text errors.code.alreadyConnected.
  const key = `errors.code.${code.toLowerCase().replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase())}`;
  return fixedText(code) ?? (own(DICTIONARIES.it, key) ? (key as TextKey) : null);
}

/**
 * An engine error (a failing body's `error`, a client's ApiError, or any error
 * with code and message) as a text of the current language, looked up now.
 */
export function formatApiError(error: ErrorLike | null | undefined): string {
  if (!present(error) || typeof error !== 'object') return translate('errors.unknown');
  const e = error as ErrorLike;
  if (hasErrorCode(e, 'MISSING_API_KEY') && nonEmptyText(e.provider)) {
    if (nonEmptyText(e.apiKeyEnv)) return translate('errors.missingApiKey', { provider: e.provider, env: e.apiKeyEnv });
    if (present(e.message)) return String(e.message);
    return translate('errors.missingApiKey', { provider: e.provider, env: '' });
  }
  const fixed = fixedText(e.code);
  if (fixed) return translate(fixed);
  if (present(e.message)) return String(e.message);
  if (present(e.code)) {
    const text = errorCodeText(e.code);
    return text ? translate(text) : String(e.code);
  }
  return translate('errors.unknown');
}

/** The error's own message (undo, redo and position saves show it as it is). */
export function errorMessage(err: unknown): string {
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}
