// What /proc tells of the program's processes: the tree under a process, CPU
// time and memory.
import { readFileSync, openSync, readSync, closeSync } from 'node:fs';
import { childrenOf } from '../../tests/app/harness.mjs';

/** A process and all its descendants. */
export const processTree = (pid) => [pid, ...childrenOf(pid).flatMap(processTree)];

/** CPU time (user + system) of a process in clock ticks, or null once gone. */
export function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime, stime
  } catch {
    return null;
  }
}

/**
 * Proportional (PSS), unique (USS) and resident (RSS) memory in KiB, or null
 * once gone; `dirty` is the part of USS that the process wrote itself (heaps,
 * buffers). PSS and USS depend on what other programs on the machine map of
 * the same libraries; `dirty` does not.
 */
export function memoryKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return { pss: kib('Pss'), uss: kib('Private_Clean') + kib('Private_Dirty'), rss: kib('Rss'), dirty: kib('Private_Dirty') };
  } catch {
    return null;
  }
}

/**
 * Proportional memory of each process as if the given processes ran alone
 * (KiB by pid, and `total`, the pages they hold between them): each page they
 * map is shared among those of them that map it, whatever other programs on
 * the machine map of the same libraries. It reads physical page numbers from
 * /proc/PID/pagemap, which only a privileged user sees; null otherwise.
 */
export function aloneKiB(pids) {
  const pages = new Map(); // pid -> Set of page frame numbers
  for (const pid of pids) {
    try {
      pages.set(pid, framesOf(pid));
    } catch {
      pages.set(pid, new Set()); // gone meanwhile
    }
  }
  const sharers = new Map();
  for (const frames of pages.values()) for (const f of frames) sharers.set(f, (sharers.get(f) ?? 0) + 1);
  if (sharers.size === 0) return null;
  const out = { total: sharers.size * 4 };
  for (const [pid, frames] of pages) {
    let share = 0;
    for (const f of frames) share += 1 / sharers.get(f);
    out[pid] = share * 4;
  }
  return out;
}

// The physical frames behind a process's resident pages (none are shown to
// an unprivileged reader: the numbers read as zero). Only mappings with
// resident pages are read: the web process reserves tens of GiB it never
// touches, and reading their page entries would take seconds.
function framesOf(pid) {
  const frames = new Set();
  const ranges = [];
  let range = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (head) range = [BigInt(`0x${head[1]}`), BigInt(`0x${head[2]}`)];
    else if (range && /^Rss:\s+[1-9]/.test(line)) ranges.push(range);
  }
  const fd = openSync(`/proc/${pid}/pagemap`, 'r');
  try {
    for (const [from, to] of ranges) {
      const buf = Buffer.alloc(Number((to - from) / 4096n) * 8);
      const got = readSync(fd, buf, 0, buf.length, Number((from / 4096n) * 8n));
      for (let off = 0; off + 8 <= got; off += 8) {
        const high = buf.readUInt32LE(off + 4);
        if (!(high & 0x80000000)) continue; // not resident
        const frame = (high & 0x7fffff) * 2 ** 32 + buf.readUInt32LE(off); // bits 0-54
        if (frame) frames.add(frame);
      }
    }
  } finally {
    closeSync(fd);
  }
  return frames;
}
