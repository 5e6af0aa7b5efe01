// Saving a file answer of the engine through a temporary object address.
import { formatApiError } from './errors';
import { engineErrorOf } from './request';

/** The first quoted file name of a Content-Disposition header, else null. */
export function filenameFromDisposition(header: string | null | undefined): string | null {
  const match = /filename="([^"]+)"/.exec(header ?? '');
  return match ? (match[1] ?? null) : null;
}

export const RELEASE_DELAY_MS = 2000;

/** Saves bytes under a name: a link to an object address, clicked without adding it to the page. */
export function saveBlob(data: Blob, name: string): void {
  const address = URL.createObjectURL(data);
  const link = document.createElement('a');
  link.href = address;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(address), RELEASE_DELAY_MS);
}

export class DownloadError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'DownloadError';
    this.status = status;
  }
}

export interface DownloadTexts {
  unreachable: () => string;
  httpError: (status: number) => string;
}

/** The engine's own error text of a failing answer, else the caller's text for its status. */
export async function failureText(res: Response, httpError: (status: number) => string): Promise<string> {
  try {
    const error = engineErrorOf(await res.json());
    if (error) return formatApiError(error);
  } catch {
    // not JSON: the caller's text stands
  }
  return httpError(res.status);
}

/**
 * GET a file answer and save it. Gives the name used; fails with a
 * DownloadError carrying the caller's texts (status 0: unreachable).
 */
export async function downloadFile(address: string, defaultName: string, texts: DownloadTexts): Promise<string> {
  let res: Response;
  try {
    res = await fetch(address, { method: 'GET' });
  } catch {
    throw new DownloadError(0, texts.unreachable());
  }
  if (!res.ok) throw new DownloadError(res.status, await failureText(res, texts.httpError));
  const data = await res.blob();
  const name = filenameFromDisposition(res.headers.get('Content-Disposition')) ?? defaultName;
  saveBlob(data, name);
  return name;
}
