// Fails, loudly, when a process started under the given marker still runs,
// and ends it:  node tests/support/leftovers.mjs NAME VALUE
// (`make test` marks every suite it runs, so anything they leave behind is
// found here, whichever suite or tool started it.)
import { reap } from './processes.mjs';

const [name, value] = process.argv.slice(2);
if (!name || !value) {
  console.error('usage: leftovers.mjs NAME VALUE');
  process.exit(2);
}
const left = await reap(name, value, { grace: 5000 });
if (left.length) {
  console.log(`\n!!!!! processes started by the tests were still running (now killed):`);
  for (const p of left) console.log(`    ${p.pid} ${p.command.slice(0, 200)}`);
  process.exit(1);
}
