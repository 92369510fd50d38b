// The demo app: does with the launcher what the real app does, in text.
// It reports ready with its version and pid, sends heartbeats, shows the
// launcher's state, tells where it came from (an update, a rollback),
// downloads a newer release with a progress bar, and asks for
// restart-and-apply once the release is staged, or at once when the
// launcher says this version is older than the release's minimum.
//
// Beside it in the version directory:
//   config.json   {"version": "1.1.0", "reportsReady": true}; a build with
//                 "reportsReady": false never reports ready (a broken release),
//                 one with "crashAfterReadyMs": 3000 dies by SIGSEGV that long
//                 after its ready report (a release that crashes)
//   node_modules/@kestrilo/launcher-client   the client package
//
// Environment, besides the launcher's three variables:
//   KESTRILO_DEMO_SCREEN    file or FIFO the app's lines go to (else stdout)
//   KESTRILO_DEMO_TTY       "1": the screen is a terminal; the bar redraws in place
//   KESTRILO_DEMO_EVENTS    file that gets one JSON line per event, for scripts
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
    const line = { event: name, version, pid: process.pid, at: Date.now(), ...data };
    fs.appendFileSync(env.KESTRILO_DEMO_EVENTS, JSON.stringify(line) + '\n');
  } catch {
    // Only scripts read these; the app runs on without them.
  }
}

function describe(s) {
  const parts = [s.state];
  if (s.currentVersion) parts.push(`current ${s.currentVersion}`);
  if (s.latestVersion && s.latestVersion !== s.currentVersion) parts.push(`latest ${s.latestVersion}`);
  if (s.pendingVersion) parts.push(`staged ${s.pendingVersion}`);
  // An error comes as its own line, with its code; a rollback too.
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
  const updates = new Updates();
  // Before ready(): its answer may raise them.
  launcher.on('updated', ({ from }) => {
    screen.line(`updated from ${from}`);
    event('updated', { from });
  });
  launcher.on('rolled-back', ({ from, reason }) => {
    // A version that came up and then crashed or hung was on probation.
    const what = reason.endsWith(' after ready') ? 'failed on probation' : 'did not come up';
    screen.line(`the update to ${from} ${what} (${reason}); the launcher brought ${version} back`);
    event('update-failed', { target: from, reason });
  });
  launcher.on('update-available', (info) => updates.available(info));
  launcher.on('download-progress', (p) => updates.progress(p));
  launcher.on('update-downloaded', (info) => updates.downloaded(info));
  launcher.on('update-required', (s) => updates.required(s));
  launcher.on('error', (err) => {
    screen.line(`launcher error (${err.code}): ${err.message}`);
    event('update-error', { code: err.code, message: err.message });
  });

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
  if (Number.isFinite(config.crashAfterReadyMs)) crashAfter(config.crashAfterReadyMs);

  let beats = 0;
  launcher.on('heartbeat', (s) => {
    if (beats++ === 0) screen.line(`heartbeat every ${HEARTBEAT_MS / 1000} s; the launcher recorded ${s.lastHeartbeatAt}`);
    event('heartbeat', { at: s.lastHeartbeatAt });
  });
  launcher.on('heartbeat-error', (err) => screen.line(`heartbeat failed: ${err.message}`));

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
  });
  launcher.on('poll-error', (err) => {
    if (err.code === 'LAUNCHER_UNREACHABLE' && ++unreachable >= ORPHAN_POLLS) {
      stop('the launcher is gone; quitting', 1);
    }
  });
  launcher.watch();
}

// A build that crashes on purpose, some time after it came up: it dies by
// SIGSEGV, as a bad pointer in real code would end it, without a word to
// the launcher.
function crashAfter(ms) {
  setTimeout(() => {
    if (stopping) return;
    screen.line(`crashing on purpose, ${ms / 1000} s after ready (SIGSEGV)`);
    event('crash', { afterReadyMs: ms });
    process.kill(process.pid, 'SIGSEGV');
  }, ms);
}

// What a user would click: download a newer release when the launcher knows
// one, and restart into it once it is staged.
class Updates {
  constructor() {
    this.downloading = ''; // the release being downloaded
    this.restarting = ''; // the release asked to restart into
    this.last = null; // the last progress of the download under way
  }

  available({ version: target, status }) {
    // A required update is applied at once (required), with no download first.
    if (status.updateRequired || target === version || this.downloading || this.restarting || stopping) return;
    this.download(target);
  }

  // This version is older than the release's minimum: no waiting for a
  // click, restart-and-apply at once (the launcher downloads and stages the
  // release first when that is still to do).
  required(s) {
    const target = s.latestVersion || s.pendingVersion;
    if (!target || target === version || this.restarting || stopping) return;
    screen.line(
      `version ${version} is older than the minimum ${s.minimumVersion}; ` +
        `the update to ${target} is required: applying it at once (restart-and-apply)`,
    );
    event('update-required', { target, minimumVersion: s.minimumVersion });
    this.restart(target);
  }

  progress(p) {
    if (!this.downloading) return;
    this.last = p;
    screen.bar(this.downloading, p);
  }

  downloaded({ version: target }) {
    // The last poll may have come before the last bytes.
    if (this.last && this.last.total > 0) screen.bar(target, { ...this.last, percent: 100, transferred: this.last.total });
    this.last = null;
    screen.line(`${target} is downloaded, verified and staged`);
    event('staged', { target });
    if (target !== version && !this.restarting && !stopping) this.restart(target);
  }

  async download(target) {
    this.downloading = target;
    screen.line(`update ${target} is available; downloading it (apply-on-restart)`);
    event('download', { target });
    try {
      await launcher.applyOnRestart();
    } catch (err) {
      // A refusal is the launcher's error state, which the 'error' event shows.
      if (err.code !== 'LAUNCHER_REFUSED') screen.line(`download of ${target} failed: ${err.message}`);
      event('download-error', { target, message: err.message });
    } finally {
      this.downloading = '';
      this.last = null;
    }
  }

  async restart(target) {
    this.restarting = target;
    screen.line(`asking the launcher to restart into ${target} (restart-and-apply)`);
    try {
      await launcher.restartAndApply();
    } catch (err) {
      this.restarting = '';
      screen.line(`restart-and-apply failed: ${err.message}`);
      event('restart-error', { target, message: err.message });
      return;
    }
    // The launcher stops this app next, with SIGTERM; nothing more is asked until then.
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

if (config.reportsReady === false) {
  screen.line('this build is broken on purpose: it never reports ready');
  event('broken');
} else {
  await run();
}
