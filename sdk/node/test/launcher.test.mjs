// The client inside a real app started by the real launcher.
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { afterEach, test } from 'node:test';
import { LauncherClient, ErrorCodes } from '../index.js';
import { Layout, appScript, eventually, sha256, zip } from '../testing/harness.mjs';

let layout;
afterEach(() => layout?.cleanup());

const ZERO_TIME = '0001-01-01T00:00:00Z';
// The project's version, which the launcher reports.
const PROJECT_VERSION = readFileSync(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8').match(
  /project\(\w+ VERSION ([0-9.]+)/,
)[1];

test('ready, heartbeats and status', async () => {
  layout = new Layout();
  layout.install('1.0.0', 'ready');
  layout.point('1.0.0');
  layout.start();

  const ready = await eventually(() => layout.events('ready')[0], 20000, 'the ready report');
  assert.equal(ready.version, '1.0.0');
  assert.equal(ready.status.currentVersion, '1.0.0');
  await eventually(() => layout.events('heartbeat').length >= 2, 20000, 'two heartbeats');
  assert.deepEqual(layout.events('heartbeat-error'), []);
  assert.deepEqual(layout.events('error'), []);
  // The update check finds nobody at the manifest's port, in the words of
  // the launcher's HTTP client.
  const failed = await eventually(() => layout.events('update-error')[0], 20000, 'the failed check');
  assert.equal(failed.code, 'UPDATE_NETWORK', failed.message);

  // An operator's client, with the coordinates of the session file.
  const session = layout.session();
  const client = new LauncherClient({ env: {}, endpoint: session.endpoint, token: session.token });
  try {
    const status = await client.status();
    assert.equal(status.currentVersion, '1.0.0');
    assert.notEqual(status.lastHeartbeatAt, ZERO_TIME);
    await eventually(() => layout.pointer().lastKnownGoodVersion === '1.0.0', 20000, 'the known good mark');

    const wrong = new LauncherClient({ env: {}, endpoint: session.endpoint, token: 'f'.repeat(64) });
    await assert.rejects(wrong.status(), {
      code: ErrorCodes.REFUSED,
      refusal: 'bad token',
      message: 'get-status refused: bad token',
    });
  } finally {
    client.close();
  }
});

test('restart-and-apply with download progress from a loopback release server', async () => {
  layout = new Layout();
  layout.install('1.0.0', 'update');
  layout.point('1.0.0');

  // Version 2.0.0 is the same app in "ready" mode, padded so that its
  // download takes a while when trickled.
  const archive = zip([
    { name: 'Kestrilo', data: Buffer.from(appScript('ready', layout.log)), mode: 0o755 },
    { name: 'padding.bin', data: randomBytes(512 * 1024) },
  ]);
  const server = http.createServer((req, res) => {
    if (req.url === '/m.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({
          schemaVersion: 1,
          channel: 'stable',
          platform: 'darwin-arm64',
          version: '2.0.0',
          url: `http://127.0.0.1:${server.address().port}/app-2.0.0.zip`,
          sha256: sha256(archive),
          size: archive.length,
          packageKind: 'zip',
          artifactType: 'zip',
        }),
      );
    } else if (req.url === '/app-2.0.0.zip') {
      res.setHeader('Content-Length', archive.length);
      let at = 0;
      const step = 32 * 1024;
      const next = () => {
        if (at >= archive.length) return res.end();
        res.write(archive.subarray(at, at + step));
        at += step;
        timer = setTimeout(next, 40);
      };
      let timer;
      res.on('close', () => clearTimeout(timer));
      next();
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    layout.start(`http://127.0.0.1:${server.address().port}/m.json`);
    const second = await eventually(
      () => layout.events('ready').find((e) => e.version === '2.0.0'),
      60000,
      `the ready report of 2.0.0 (log: ${JSON.stringify(layout.events())})`,
    );
    assert.equal(second.status.currentVersion, '2.0.0');
    const applied = layout.events('restart-and-apply');
    assert.equal(applied.length, 1, JSON.stringify(layout.events()));
    assert.equal(applied[0].version, '1.0.0');

    const progress = layout.events('progress');
    assert.ok(progress.length >= 2, JSON.stringify(progress));
    for (const p of progress) {
      assert.equal(p.total, archive.length);
      assert.ok(p.transferred > 0 && p.transferred <= p.total, JSON.stringify(p));
      assert.equal(p.percent, (p.transferred * 100) / p.total);
      assert.ok(Number.isInteger(p.bytesPerSecond) && p.bytesPerSecond >= 0, JSON.stringify(p));
    }
    // The launcher's measure from the first event on, and the end at 100%.
    assert.ok(progress[0].bytesPerSecond > 0, JSON.stringify(progress[0]));
    assert.ok(progress.some((p) => p.secondsLeft > 0), JSON.stringify(progress));
    assert.equal(progress.at(-1).percent, 100, JSON.stringify(progress.at(-1)));
    assert.ok(progress.at(-1).transferred > progress[0].transferred);
    // 1.0.0 heard of the release, of its download and of its end, in this order.
    const told = layout
      .events()
      .filter((e) => e.version === '1.0.0' && !['start', 'ready', 'heartbeat', 'stop'].includes(e.event))
      .map((e) => (e.target ? `${e.event} ${e.target}` : e.event))
      .filter((e, i, all) => e !== 'progress' || all[i - 1] !== 'progress');
    // The start's check may be caught running ('checking'), and only before it ends.
    assert.ok(told.lastIndexOf('checking') <= 0, JSON.stringify(told));
    assert.deepEqual(
      told.filter((e) => e !== 'checking'),
      ['update-available 2.0.0', 'progress', 'update-downloaded 2.0.0', 'restart-and-apply'],
    );
    // 2.0.0 learns where it came from, from the answer to its ready report,
    // and the counts the download left behind are no progress of its own.
    const updated = await eventually(() => layout.events('updated')[0], 20000, 'the updated event');
    assert.deepEqual([updated.version, updated.from], ['2.0.0', '1.0.0']);
    const beats = layout.events('heartbeat').filter((e) => e.version === '2.0.0').length;
    await eventually(
      () => layout.events('heartbeat').filter((e) => e.version === '2.0.0').length >= beats + 3,
      20000,
      'three more heartbeats of 2.0.0',
    );
    const since = layout.events().filter((e) => e.version === '2.0.0' && !['start', 'heartbeat'].includes(e.event));
    assert.deepEqual(
      since.map((e) => e.event),
      ['updated', 'ready'],
      JSON.stringify(since),
    );
    const pointer = layout.pointer();
    assert.equal(pointer.currentVersion, '2.0.0');
    assert.equal(pointer.previousVersion, '1.0.0');
  } finally {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }
});

// What an operator's command does is not the app's: a refused apply is in
// the operator's answer only. The status names the launcher's version, and a
// launcher that ends while a request waits is unreachable, not malformed.
test('an operator refused, and a launcher that ends mid-request', async () => {
  layout = new Layout();
  layout.install('1.0.0', 'ready');
  layout.point('1.0.0');
  // A release server that never answers: every check waits.
  const asked = [];
  const server = http.createServer((req) => asked.push(req.url));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    layout.start(`http://127.0.0.1:${server.address().port}/m.json`);
    await eventually(() => layout.events('ready')[0], 20000, 'the ready report');
    const session = layout.session();
    const operator = new LauncherClient({ env: {}, endpoint: session.endpoint, token: session.token });
    try {
      assert.equal((await operator.status()).launcherVersion, PROJECT_VERSION);
      await assert.rejects(operator.applyOnRestart(), { code: ErrorCodes.REFUSED, refusal: 'no update is available' });
      // The app polls every 20 ms: three more heartbeats (100 ms each) see it poll many times.
      const beats = layout.events('heartbeat').length;
      await eventually(() => layout.events('heartbeat').length >= beats + 3, 20000, 'three more heartbeats');
      assert.deepEqual(layout.events('update-error'), []);
      assert.equal((await operator.status()).lastError ?? '', '');

      await eventually(() => asked.length > 0, 20000, 'the first check');
      const check = operator.checkNow({ userInitiated: true });
      layout.launcher.kill('SIGKILL');
      // Closed or reset, as the kernel ends the killed launcher's socket.
      await assert.rejects(check, { code: ErrorCodes.UNREACHABLE, message: /^check-now: / });
    } finally {
      operator.close();
    }
  } finally {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }
});
