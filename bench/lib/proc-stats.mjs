// What /proc tells of the program's processes: the tree under a process, CPU
// time and memory.
import { readFileSync } from 'node:fs';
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
