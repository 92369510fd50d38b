// The demo app run by the real launcher (KESTRILO_LAUNCHER_BIN), from version
// directories laid out as a release of it is.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Layout, eventually } from '../../../sdk/node/testing/harness.mjs';
import { answerWith, fakeLauncher } from '../../../sdk/node/testing/fake.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');

// A layout whose versions are releases of the demo app; the app's events go
// to the layout's log, where the harness looks for the apps to kill.
class Install extends Layout {
  // A release of the demo app: `config` is its config.json.
  version(v, config) {
    const dir = path.join(this.versions, v);
    const client = path.join(dir, 'node_modules', '@kestrilo', 'launcher-client');
    mkdirSync(client, { recursive: true });
    for (const f of ['Kestrilo', 'main.mjs']) cpSync(path.join(repo, 'tools', 'demo', 'app', f), path.join(dir, f));
    for (const f of ['package.json', 'index.js']) cpSync(path.join(repo, 'sdk', 'node', f), path.join(client, f));
    writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config));
  }

  // Points at `current`, with the other pointer fields in `fields`.
  pointAt(current, fields) {
    this.point(current);
    const pointer = { ...this.pointer(), ...fields };
    writeFileSync(path.join(this.appRoot, 'current.json'), JSON.stringify(pointer, null, 2) + '\n');
  }

  start(readyTimeoutMs) {
    const bin = process.env.KESTRILO_LAUNCHER_BIN;
    assert.ok(bin, 'KESTRILO_LAUNCHER_BIN is not set');
    const env = {
      PATH: process.env.PATH,
      KESTRILO_LAUNCHER_BASE_DIR: this.base,
      // Update checks go to a loopback port where nothing listens.
      KESTRILO_LAUNCHER_MANIFEST_URL: 'http://127.0.0.1:1/manifest.json',
      KESTRILO_LAUNCHER_TEST_MODE: '1',
      KESTRILO_LAUNCHER_READY_TIMEOUT_MS: String(readyTimeoutMs),
      KESTRILO_DEMO_SCREEN: path.join(this.base, 'screen.txt'),
      KESTRILO_DEMO_EVENTS: this.log,
    };
    for (const [k, v] of Object.entries(process.env)) if (/^(ASAN|UBSAN|TSAN|LSAN)_/.test(k)) env[k] = v;
    this.launcher = spawn(bin, [], { env, stdio: 'ignore' });
  }

  // Runs version `v` itself, as the launcher would, but speaking to
  // `endpoint`: a fake launcher that says what the real one does not reach
  // on cue. In a process group of its own, which cleanup kills.
  run(v, endpoint) {
    const env = {
      PATH: process.env.PATH,
      KESTRILO_LAUNCHER_IPC_ENDPOINT: endpoint,
      KESTRILO_LAUNCHER_IPC_TOKEN: 'tok',
      KESTRILO_LAUNCHER_EXPECTED_VERSION: v,
      KESTRILO_DEMO_SCREEN: path.join(this.base, 'screen.txt'),
      KESTRILO_DEMO_EVENTS: this.log,
    };
    spawn(path.join(this.versions, v, 'Kestrilo'), [], { env, stdio: 'ignore', detached: true }).unref();
  }

  screen() {
    return readFileSync(path.join(this.base, 'screen.txt'), 'utf8');
  }

  // Waits for an event matching `want`.
  event(want) {
    const matches = (e) => Object.entries(want).every(([k, v]) => e[k] === v);
    return eventually(() => this.events().find(matches), 20000, `event ${JSON.stringify(want)}`);
  }
}

test('a release reports ready with the version it was built as, and its pid', async (t) => {
  const cases = [
    { name: 'its own version', built: '1.0.0', want: { event: 'ready' } },
    {
      name: 'another version than the launcher started',
      built: '9.9.9',
      want: { event: 'ready-error', message: 'app-ready refused: app-ready version mismatch' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const install = new Install();
      try {
        install.version('1.0.0', { version: c.built, reportsReady: true });
        install.pointAt('1.0.0', { lastKnownGoodVersion: '1.0.0' });
        install.start(20000);
        const start = await install.event({ event: 'start' });
        const got = await install.event(c.want);
        assert.equal(got.pid, start.pid);
        assert.equal(got.version, c.built);
        if (c.want.event === 'ready') await install.event({ event: 'heartbeat', pid: start.pid });
      } finally {
        install.cleanup();
      }
    });
  }
});

test('a broken release never reports ready; the version brought back hears of it from the launcher', async () => {
  const install = new Install();
  try {
    install.version('1.0.0', { version: '1.0.0' });
    install.version('1.1.0', { version: '1.1.0', reportsReady: false });
    install.pointAt('1.1.0', {
      previousVersion: '1.0.0',
      previousAppPath: path.join(install.versions, '1.0.0'),
      lastKnownGoodVersion: '1.0.0',
    });
    // Long enough for node to start 1.0.0 on a busy machine, which has to
    // report ready within the same time after the rollback.
    install.start(5000);

    await install.event({ event: 'broken', version: '1.1.0' });
    await install.event({ event: 'stop', version: '1.1.0' });
    const failed = await install.event({ event: 'update-failed', version: '1.0.0' });
    assert.deepEqual([failed.target, failed.reason], ['1.1.0', 'app-ready timeout']);
    await install.event({ event: 'ready', version: '1.0.0' });
    assert.ok(
      install
        .screen()
        .includes('  app 1.0.0 | the update to 1.1.0 did not come up (app-ready timeout); the launcher brought 1.0.0 back\n'),
      install.screen(),
    );
    assert.equal(install.events().filter((e) => e.event === 'ready' && e.version === '1.1.0').length, 0);
  } finally {
    install.cleanup();
  }
});

// A version switched in by an update is on probation once it came up: the
// release that crashes after its ready report is taken back at once, and the
// version it replaced says so in words of its own.
test('a release that crashes after ready is rolled back on probation; the version brought back says so', async () => {
  const install = new Install();
  try {
    install.version('1.0.0', { version: '1.0.0' });
    install.version('1.1.0', { version: '1.1.0', crashAfterReadyMs: 500 });
    // 1.1.0 is pending, as apply-on-restart leaves it: the start switches to it.
    install.pointAt('1.0.0', { lastKnownGoodVersion: '1.0.0', pendingVersion: '1.1.0' });
    install.start(5000);

    const ready = await install.event({ event: 'ready', version: '1.1.0' });
    const crash = await install.event({ event: 'crash', version: '1.1.0' });
    assert.equal(crash.pid, ready.pid);
    assert.equal(crash.afterReadyMs, 500);
    const failed = await install.event({ event: 'update-failed', version: '1.0.0' });
    assert.deepEqual([failed.target, failed.reason], ['1.1.0', 'killed by signal 11 after ready']);
    await install.event({ event: 'ready', version: '1.0.0' });
    const screen = install.screen();
    assert.ok(screen.includes('  app 1.1.0 | crashing on purpose, 0.5 s after ready (SIGSEGV)\n'), screen);
    assert.ok(
      screen.includes(
        '  app 1.0.0 | the update to 1.1.0 failed on probation (killed by signal 11 after ready); ' +
          'the launcher brought 1.0.0 back\n',
      ),
      screen,
    );
    assert.equal(install.pointer().currentVersion, '1.0.0');
    // The crash ended it: it never stopped the way an asked app does.
    assert.equal(install.events().filter((e) => e.event === 'stop' && e.version === '1.1.0').length, 0);
  } finally {
    install.cleanup();
  }
});

// A status that says this version is below the release's minimum makes the
// app restart-and-apply at once, with no apply-on-restart first, and once:
// whether a poll brings it or the answer to the ready report already does.
test('a required update is applied at once', async (t) => {
  const ZERO_TIME = '0001-01-01T00:00:00Z';
  const running = { state: 'idle', currentVersion: '1.0.0', publishedAt: ZERO_TIME, lastHeartbeatAt: ZERO_TIME };
  const required = {
    ...running,
    state: 'available',
    latestVersion: '1.3.0',
    rolloutPercent: 25,
    minimumVersion: '1.2.0',
    updateRequired: true,
  };
  for (const c of [
    { name: 'from a poll', atReady: false },
    { name: 'from the ready answer', atReady: true },
  ]) {
    await t.test(c.name, async () => {
      const install = new Install();
      let status = c.atReady ? required : running;
      const fake = await fakeLauncher(path.join(install.base, 'launcher.sock'), () => answerWith(status));
      const polls = () => fake.requests.filter((r) => r.command === 'get-status').length;
      try {
        install.version('1.0.0', { version: '1.0.0' });
        install.run('1.0.0', fake.endpoint);
        await install.event({ event: 'ready', version: '1.0.0' });
        if (!c.atReady) {
          await eventually(() => polls() >= 2, 20000, 'two polls');
          assert.equal(install.events().filter((e) => e.event === 'update-required').length, 0);
          status = required;
        }
        const seen = await install.event({ event: 'update-required' });
        assert.equal(seen.target, '1.3.0');
        assert.equal(seen.minimumVersion, '1.2.0');
        await install.event({ event: 'restart', target: '1.3.0' });
        const lines = install.screen().split('\n');
        const at = lines.indexOf(
          '  app 1.0.0 | version 1.0.0 is older than the minimum 1.2.0; ' +
            'the update to 1.3.0 is required: applying it at once (restart-and-apply)',
        );
        assert.ok(at >= 0, install.screen());
        assert.equal(lines[at + 1], '  app 1.0.0 | asking the launcher to restart into 1.3.0 (restart-and-apply)');

        // Later polls still say so; nothing is asked again.
        const before = polls();
        await eventually(() => polls() >= before + 3, 20000, 'three more polls');
        const commands = fake.requests.map((r) => r.command).filter((x) => x !== 'get-status' && x !== 'heartbeat');
        assert.deepEqual(commands, ['app-ready', 'restart-and-apply']);
        assert.equal(install.events().filter((e) => e.event === 'update-required').length, 1);
      } finally {
        install.cleanup();
        await fake.close();
      }
    });
  }
});
