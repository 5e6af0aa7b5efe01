import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { APP_VERSION } from '../src/core/version';

describe('version', () => {
  it('is the one in the repository VERSION file', () => {
    const file = readFileSync(resolve(process.cwd(), '../VERSION'), 'utf8').trim();
    expect(file).toMatch(/^\d+\.\d+\.\d+/);
    expect(APP_VERSION).toBe(file);
  });
});
