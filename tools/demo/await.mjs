// Waits until the demo reaches a point, or fails after a deadline.
//
//   node await.mjs SECONDS DESCRIPTION CONDITION...
//
// A condition is KEY=VALUE, KEY!=VALUE or KEY>=NUMBER, and every one must
// hold at the same look. Keys:
//   state, currentVersion, latestVersion, rolledBackFrom, ...
//                     a field of the running launcher's status
//                     (kestrilo-ctl status --json)
//   pointer.FIELD     a field of the layout's current.json
//   EVENT@VERSION     how many EVENT lines the app of VERSION has written
//                     to the events file
// Environment: KESTRILO_CTL (the kestrilo-ctl binary), KESTRILO_LAUNCHER_BASE_DIR,
// KESTRILO_DEMO_EVENTS.
// Exit status 0 when the conditions hold, 1 with the last values seen on
// standard error when the deadline passes first, 2 on a usage error.
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

const LOOK_EVERY_MS = 100;

function usage(text) {
  process.stderr.write(`await: ${text}\nusage: node await.mjs SECONDS DESCRIPTION CONDITION...\n`);
  process.exit(2);
}

const [secondsText, what, ...texts] = process.argv.slice(2);
const seconds = Number(secondsText);
if (!(seconds > 0) || !what || texts.length === 0) usage('a deadline, a description and a condition are needed');

const conditions = texts.map((text) => {
  const m = /^([^=!>]+)(=|!=|>=)(.*)$/s.exec(text);
  if (!m) usage(`not a condition: ${JSON.stringify(text)}`);
  const [, key, op, value] = m;
  if (op === '>=' && !/^\d+$/.test(value)) usage(`not a count: ${JSON.stringify(text)}`);
  return { key, op, value };
});

const needStatus = conditions.some((c) => !c.key.includes('.') && !c.key.includes('@'));
const needPointer = conditions.some((c) => c.key.startsWith('pointer.'));
const needEvents = conditions.some((c) => c.key.includes('@'));

function status() {
  return new Promise((resolve) => {
    const ctl = process.env.KESTRILO_CTL || 'kestrilo-ctl';
    execFile(ctl, ['status', '--json'], { timeout: 3000 }, (err, stdout) => {
      if (err) return resolve({ error: err.message.split('\n')[0] });
      try {
        resolve(JSON.parse(stdout));
      } catch {
        resolve({ error: 'kestrilo-ctl printed no status' });
      }
    });
  });
}

async function pointer() {
  const file = path.join(process.env.KESTRILO_LAUNCHER_BASE_DIR ?? '', 'App', 'current.json');
  try {
    return JSON.parse(await readFile(file, 'utf8'));
  } catch (err) {
    return { error: err.message };
  }
}

async function eventCounts() {
  const counts = {};
  let text = '';
  try {
    text = await readFile(process.env.KESTRILO_DEMO_EVENTS ?? '', 'utf8');
  } catch {
    return counts;
  }
  for (const line of text.split('\n')) {
    try {
      const e = JSON.parse(line);
      const key = `${e.event}@${e.version}`;
      counts[key] = (counts[key] ?? 0) + 1;
    } catch {
      // A line still being written counts at the next look.
    }
  }
  return counts;
}

async function look() {
  const [s, p, e] = await Promise.all([
    needStatus ? status() : {},
    needPointer ? pointer() : {},
    needEvents ? eventCounts() : {},
  ]);
  const seen = {};
  for (const c of conditions) {
    if (c.key.includes('@')) seen[c.key] = String(e[c.key] ?? 0);
    else if (c.key.startsWith('pointer.')) seen[c.key] = p.error ? `(${p.error})` : String(p[c.key.slice(8)] ?? '');
    else seen[c.key] = s.error ? `(${s.error})` : String(s[c.key] ?? '');
  }
  const holds = conditions.every((c) => {
    const v = seen[c.key];
    if (c.op === '=') return v === c.value;
    if (c.op === '!=') return v !== c.value;
    return Number(v) >= Number(c.value);
  });
  return { holds, seen };
}

const deadline = Date.now() + seconds * 1000;
for (;;) {
  const { holds, seen } = await look();
  if (holds) process.exit(0);
  if (Date.now() >= deadline) {
    const last = Object.entries(seen)
      .map(([k, v]) => `${k}=${v === '' ? '""' : v}`)
      .join(' ');
    process.stderr.write(`demo: ${what} did not happen within ${seconds} s (last seen: ${last})\n`);
    process.exit(1);
  }
  await new Promise((resolve) => setTimeout(resolve, LOOK_EVERY_MS));
}
