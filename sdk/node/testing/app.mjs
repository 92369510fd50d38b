// A small app written with the client, started by the launcher as a
// version's executable:  node app.mjs MODE LOG
// It appends one JSON line per event to LOG. Modes:
//   ready   reports ready, beats every 100 ms and watches the status every
//           20 ms until signalled
//   update  the same, and asks for restart-and-apply when the launcher
//           knows a newer release
import { appendFileSync } from 'node:fs';
import { LauncherClient } from '../index.js';

const [mode, log] = process.argv.slice(2);
const version = process.env.KESTRILO_LAUNCHER_EXPECTED_VERSION;
const record = (event, data = {}) =>
  appendFileSync(log, JSON.stringify({ event, version, pid: process.pid, ...data }) + '\n');

record('start');
const launcher = new LauncherClient({ heartbeatIntervalMs: 100 });
process.on('SIGTERM', () => {
  launcher.close();
  record('stop');
  process.exit(0);
});
// The app's own work keeps it alive; the client's timers do not.
setInterval(() => {}, 1 << 30);

// Before ready(): its answer may raise them.
launcher.on('heartbeat', (s) => record('heartbeat', { lastHeartbeatAt: s.lastHeartbeatAt }));
launcher.on('heartbeat-error', (e) => record('heartbeat-error', { code: e.code, message: e.message }));
launcher.on('checking', () => record('checking'));
launcher.on('update-not-available', () => record('update-not-available'));
launcher.on('update-downloaded', (i) => record('update-downloaded', { target: i.version }));
launcher.on('download-progress', (p) => record('progress', p));
launcher.on('error', (e) => record('update-error', { code: e.code, message: e.message }));
launcher.on('updated', (u) => record('updated', { from: u.from }));
launcher.on('rolled-back', (r) => record('rolled-back', { from: r.from, reason: r.reason }));
launcher.on('update-available', (i) => {
  record('update-available', { target: i.version });
  if (mode === 'update' && !launcher.applying) {
    launcher.applying = true;
    launcher.restartAndApply().then(
      (st) => record('restart-and-apply', { status: st }),
      (e) => record('restart-and-apply-error', { code: e.code, message: e.message }),
    );
  }
});

try {
  const status = await launcher.ready();
  record('ready', { status });
  launcher.watch(20);
} catch (e) {
  record('error', { code: e.code, message: e.message });
}
