// The demo app: does with the launcher what the real app does, in text.
// It reports ready with its version and pid, sends heartbeats, shows the
// launcher's state, downloads a newer release with a progress bar, and asks
// for restart-and-apply once the release is staged, or at once when the
// launcher says this version is older than the release's minimum.
//
// Beside it in the version directory:
//   config.json   {"version": "1.1.0", "reportsReady": true}; a build with
//                 "reportsReady": false never reports ready (a broken release)
//   node_modules/@kestrilo/launcher-client   the client package
//
// Environment, besides the launcher's three variables:
//   KESTRILO_DEMO_SCREEN    file or FIFO the app's lines go to (else stdout)
//   KESTRILO_DEMO_TTY       "1": the screen is a terminal; the bar redraws in place
//   KESTRILO_DEMO_EVENTS    file that gets one JSON line per event, for scripts
//   KESTRILO_DEMO_DATA_DIR  the app's own data: remembers the update it last
//                           restarted into, so that one that never came up is
//                           not tried again
import { LauncherClient } from '@kestrilo/launcher-client';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = process.env;

const POLL_MS = 200;
const HEARTBEAT_MS = 2000;
// A launcher that stays unreachable this long has gone; the app goes too,
// rather than linger without a supervisor.
const ORPHAN_POLLS = 50;

function readJSON(file, fallback) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

const config = readJSON(path.join(here, 'config.json'), {});
const launcher = new LauncherClient({
  // The app knows its own version; the launcher checks it against the one it started.
  expectedVersion: typeof config.version === 'string' ? config.version : undefined,
  heartbeatIntervalMs: HEARTBEAT_MS,
  pollIntervalMs: POLL_MS,
});
const version = launcher.expectedVersion || 'dev';

// The app's window: whole lines, and one progress bar that is finished with
// a line feed before anything else is written.
class Screen {
  constructor(file, redraw) {
    this.fd = 1;
    this.redraw = redraw;
    this.barOpen = false;
    this.lastStep = -1;
    if (file) {
      try {
        // Non-blocking, so that a FIFO nobody reads fails at once instead of
        // hanging the app before it could report ready.
        const { O_WRONLY, O_APPEND, O_CREAT, O_NONBLOCK } = fs.constants;
        this.fd = fs.openSync(file, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0o600);
      } catch {
        this.fd = -1;
      }
    }
    this.prefix = `  app ${version} | `;
  }
  write(text) {
    if (this.fd < 0) return;
    try {
      fs.writeSync(this.fd, text);
    } catch {
      // A screen that went away must not take the app with it.
    }
  }
  line(text) {
    this.endBar();
    this.write(this.prefix + text + '\n');
  }
  bar(target, p) {
    const width = 24;
    const filled = Math.round((p.percent / 100) * width);
    const text =
      `${this.prefix}downloading ${target} [${'#'.repeat(filled)}${'-'.repeat(width - filled)}] ` +
      `${Math.floor(p.percent).toString().padStart(3)}%  ${kib(p.transferred)} of ${kib(p.total)}` +
      (p.bytesPerSecond > 0 ? `  ${kib(p.bytesPerSecond)}/s` : '');
    if (this.redraw) {
      this.write('\r' + text + '\x1b[K');
      this.barOpen = true;
      return;
    }
    // Without a terminal a bar cannot be redrawn: one line per quarter.
    const step = Math.floor(p.percent / 25);
    if (step !== this.lastStep) {
      this.lastStep = step;
      this.write(text + '\n');
    }
  }
  endBar() {
    if (this.barOpen) this.write('\n');
    this.barOpen = false;
    this.lastStep = -1;
  }
}

function kib(bytes) {
  return `${Math.round((bytes ?? 0) / 1024)} KiB`;
}

const screen = new Screen(env.KESTRILO_DEMO_SCREEN, env.KESTRILO_DEMO_TTY === '1');

function event(name, data = {}) {
  if (!env.KESTRILO_DEMO_EVENTS) return;
  try {
    fs.appendFileSync(env.KESTRILO_DEMO_EVENTS, JSON.stringify({ event: name, version, pid: process.pid, ...data }) + '\n');
  } catch {
    // Only scripts read these; the app runs on without them.
  }
}

// What the app remembers across its own restarts.
class Memory {
  constructor(dir) {
    this.file = dir ? path.join(dir, 'updates.json') : '';
    const saved = this.file ? readJSON(this.file, {}) : {};
    this.restartedInto = typeof saved.restartedInto === 'string' ? saved.restartedInto : '';
    this.failed = new Set(Array.isArray(saved.failed) ? saved.failed.filter((v) => typeof v === 'string') : []);
  }
  save() {
    if (!this.file) return;
    const text = JSON.stringify({ restartedInto: this.restartedInto, failed: [...this.failed] }, null, 2) + '\n';
    const tmp = `${this.file}.tmp-${process.pid}`;
    try {
      fs.mkdirSync(path.dirname(this.file), { recursive: true });
      fs.writeFileSync(tmp, text, { mode: 0o600 });
      fs.renameSync(tmp, this.file);
    } catch {
      fs.rmSync(tmp, { force: true });
    }
  }
}

const memory = new Memory(env.KESTRILO_DEMO_DATA_DIR);

function describe(s) {
  const parts = [s.state];
  if (s.currentVersion) parts.push(`current ${s.currentVersion}`);
  if (s.latestVersion && s.latestVersion !== s.currentVersion) parts.push(`latest ${s.latestVersion}`);
  if (s.pendingVersion) parts.push(`staged ${s.pendingVersion}`);
  if (s.lastError) parts.push(`last error: ${s.lastError}`);
  return parts.join(', ');
}

let stopping = false;
function stop(why, code = 0) {
  if (stopping) return;
  stopping = true;
  launcher.close();
  screen.line(why);
  event('stop', { why });
  process.exit(code);
}
process.on('SIGTERM', () => stop('asked to stop (SIGTERM); quitting'));
process.on('SIGINT', () => stop('interrupted; quitting'));
// The app's own work keeps it alive; the client's timers do not.
setInterval(() => {}, 1 << 30);

async function run() {
  let status;
  try {
    status = await launcher.ready();
  } catch (err) {
    screen.line(`the launcher refused the ready report: ${err.message}`);
    event('ready-error', { code: err.code, message: err.message });
    process.exit(1);
  }
  screen.line(`reported ready (version ${version}, pid ${process.pid}); launcher: ${describe(status)}`);
  event('ready', { state: status.state });
  if (memory.restartedInto === version) {
    memory.restartedInto = '';
    memory.save();
  }

  let beats = 0;
  launcher.on('heartbeat', (s) => {
    if (beats++ === 0) screen.line(`heartbeat every ${HEARTBEAT_MS / 1000} s; the launcher recorded ${s.lastHeartbeatAt}`);
    event('heartbeat', { at: s.lastHeartbeatAt });
  });
  launcher.on('heartbeat-error', (err) => screen.line(`heartbeat failed: ${err.message}`));

  const updates = new Updates();
  let shown = describe(status);
  let unreachable = 0;
  launcher.on('status', (s) => {
    unreachable = 0;
    // Progress changes the status on every poll; the bar shows it.
    if (s.state !== 'downloading') {
      const now = describe(s);
      if (now !== shown) screen.line(`launcher: ${now}`);
      shown = now;
    }
    updates.consider(s);
  });
  launcher.on('update-required', (s) => updates.required(s));
  launcher.on('download-progress', (p) => updates.progress(p));
  launcher.on('poll-error', (err) => {
    if (err.code === 'LAUNCHER_UNREACHABLE' && ++unreachable >= ORPHAN_POLLS) {
      stop('the launcher is gone; quitting', 1);
    }
  });
  launcher.watch();
  // The ready report's answer may say so already; the event came before
  // there was anyone to hear it.
  if (status.updateRequired) updates.required(status);
  updates.consider(status);
}

// What a user would click: download a newer release when the launcher knows
// one, and restart into it once it is staged.
class Updates {
  constructor() {
    this.busy = false;
    this.target = '';
    this.last = null; // the last progress of the download under way
    this.tried = new Set(); // downloads that failed in this run
    this.declined = new Set();
  }

  consider(s) {
    if (this.busy || stopping) return;
    if (s.state === 'staged' && s.pendingVersion) {
      if (this.usable(s.pendingVersion)) this.restart(s.pendingVersion);
    } else if (s.state === 'available' && s.latestVersion && s.latestVersion !== version) {
      if (this.usable(s.latestVersion) && !this.tried.has(s.latestVersion)) this.download(s.latestVersion);
    }
  }

  // This version is older than the release's minimum: no waiting for a
  // click, restart-and-apply at once (the launcher downloads and stages the
  // release first when that is still to do). A download under way is
  // restarted into once it is staged, as any other. A release that did not
  // come up before is still declined: restarting into it again would only
  // bring this version back again.
  required(s) {
    const target = s.latestVersion || s.pendingVersion;
    if (!target || target === version || stopping || !this.usable(target)) return;
    screen.line(
      `version ${version} is older than the minimum ${s.minimumVersion}; ` +
        `the update to ${target} is required: applying it at once (restart-and-apply)`,
    );
    event('update-required', { target, minimumVersion: s.minimumVersion });
    if (!this.busy) this.restart(target);
  }

  usable(target) {
    if (!memory.failed.has(target)) return true;
    if (!this.declined.has(target)) {
      this.declined.add(target);
      screen.line(`update ${target} is available, but it did not come up before; staying on ${version}`);
      event('declined', { target });
    }
    return false;
  }

  progress(p) {
    if (!this.target) return;
    this.last = p;
    screen.bar(this.target, p);
  }

  async download(target) {
    this.busy = true;
    this.target = target;
    screen.line(`update ${target} is available; downloading it (apply-on-restart)`);
    event('download', { target });
    let status;
    try {
      status = await launcher.applyOnRestart();
    } catch (err) {
      this.tried.add(target);
      this.target = '';
      this.busy = false;
      screen.line(`download of ${target} failed: ${err.message}`);
      event('download-error', { target, message: err.message });
      return;
    }
    // The last poll may have come before the last bytes.
    if (this.last && this.last.total > 0) screen.bar(target, { ...this.last, percent: 100, transferred: this.last.total });
    this.target = '';
    this.last = null;
    if (status.state !== 'staged') {
      this.tried.add(target);
      this.busy = false;
      screen.line(`download of ${target} did not stage: ${describe(status)}`);
      event('download-error', { target, message: status.lastError ?? '' });
      return;
    }
    screen.line(`${target} is downloaded, verified and staged`);
    event('staged', { target });
    this.busy = false;
    this.consider(status);
  }

  async restart(target) {
    this.busy = true;
    memory.restartedInto = target;
    memory.save();
    screen.line(`asking the launcher to restart into ${target} (restart-and-apply)`);
    try {
      await launcher.restartAndApply();
    } catch (err) {
      memory.restartedInto = '';
      memory.save();
      this.busy = false;
      screen.line(`restart-and-apply failed: ${err.message}`);
      event('restart-error', { target, message: err.message });
      return;
    }
    // The launcher stops this app next; busy stays set until then.
    event('restart', { target });
  }
}

screen.line(`started (pid ${process.pid})`);
event('start');

if (!launcher.launched) {
  screen.line('not started by the launcher: no endpoint and token in the environment');
  event('not-launched');
  process.exit(1);
}

// An update this app asked to restart into that is not what runs now never
// came up: the launcher went back. It is not tried again.
if (memory.restartedInto && memory.restartedInto !== version) {
  screen.line(`the update to ${memory.restartedInto} did not come up; the launcher brought ${version} back`);
  event('update-failed', { target: memory.restartedInto });
  memory.failed.add(memory.restartedInto);
  memory.restartedInto = '';
  memory.save();
}

if (config.reportsReady === false) {
  screen.line('this build is broken on purpose: it never reports ready');
  event('broken');
} else {
  await run();
}
