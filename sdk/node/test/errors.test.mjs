// What an app sees when the launcher is not there or answers badly: a
// rejected promise with a stable code, never a hang.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { ErrorCodes, LauncherClient, MAX_HEARTBEAT_INTERVAL_MS, progressOf } from '../index.js';
import { fakeLauncher as fake } from '../testing/fake.mjs';

const dir = mkdtempSync(path.join(tmpdir(), 'kestrilo-sdk-err-'));
after(() => rmSync(dir, { recursive: true, force: true }));

// The fake launcher, listening in this file's directory.
function fakeLauncher(name, answer) {
  return fake(path.join(dir, name), answer);
}

test('bad launchers give a stable code', async (t) => {
  const refusal = '{"ok":false,"status":{"state":"error","lastError":"no update"},"error":"no update"}\n';
  const cases = [
    { name: 'refused', answer: refusal, code: ErrorCodes.REFUSED, refusal: 'no update', message: 'refused: no update' },
    { name: 'refused without text', answer: '{"ok":false}\n', code: ErrorCodes.REFUSED, refusal: '', message: 'refused: no reason given' },
    { name: 'malformed', answer: 'not json\n', code: ErrorCodes.BAD_ANSWER, message: ': malformed answer from the launcher' },
    { name: 'not an answer', answer: '[1,2]\n', code: ErrorCodes.BAD_ANSWER, message: ': malformed answer from the launcher' },
    { name: 'no status', answer: '{"ok":true}\n', code: ErrorCodes.BAD_ANSWER, message: ': the answer carries no status' },
    {
      name: 'oversized',
      answer: `{"ok":true,"error":"${'x'.repeat(70000)}"}\n`,
      code: ErrorCodes.BAD_ANSWER,
      message: ': answer from the launcher is too large',
    },
    // A launcher that ends mid-request is gone, not malformed: an app
    // retries it as one that is not there.
    {
      name: 'closed',
      answer: '',
      code: ErrorCodes.UNREACHABLE,
      message: ': the launcher closed the connection without an answer',
    },
    {
      name: 'closed mid-answer',
      answer: '{"ok":true,"status":{"state":"downl',
      code: ErrorCodes.UNREACHABLE,
      message: ': the launcher closed the connection before its answer was complete',
    },
    { name: 'silent', answer: null, code: ErrorCodes.TIMEOUT, message: ': no answer from the launcher within 200 ms' },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const fake = await fakeLauncher(`s${i}.sock`, c.answer);
      const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok', applyTimeoutMs: 200 });
      try {
        await assert.rejects(client.applyOnRestart(), (err) => {
          assert.equal(err.code, c.code);
          // Every message starts with the command.
          assert.equal(err.message, (c.code === ErrorCodes.REFUSED ? 'apply-on-restart ' : 'apply-on-restart') + c.message);
          if ('refusal' in c) assert.equal(err.refusal, c.refusal);
          return true;
        });
        assert.deepEqual(fake.requests, [{ token: 'tok', command: 'apply-on-restart', payload: {} }]);
      } finally {
        client.close();
        await fake.close();
      }
    });
  }
});

test('no launcher', async () => {
  const unset = new LauncherClient({ env: {} });
  assert.equal(unset.launched, false);
  await assert.rejects(unset.ready(), { code: ErrorCodes.NOT_CONFIGURED });

  const nobody = path.join(dir, 'nobody.sock');
  const gone = new LauncherClient({ env: { KESTRILO_LAUNCHER_IPC_ENDPOINT: nobody, KESTRILO_LAUNCHER_IPC_TOKEN: 't' } });
  await assert.rejects(gone.status(), {
    code: ErrorCodes.UNREACHABLE,
    message: `get-status: launcher not reachable at ${nobody}: ENOENT`,
  });
});

test('setChannel sends the channel and a refusal is REFUSED', async () => {
  const refusal =
    '{"ok":false,"status":{"state":"idle","channel":"beta"},"error":"the update channel is set to \\"beta\\" by ' +
    'KESTRILO_UPDATE_CHANNEL, which the app cannot change"}\n';
  const fake = await fakeLauncher('channel.sock', (request) =>
    request.payload.channel === 'stable' ? refusal : '{"ok":true,"status":{"state":"idle","channel":"beta"}}\n',
  );
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
  try {
    const status = await client.setChannel('beta');
    assert.equal(status.channel, 'beta');
    await assert.rejects(client.setChannel('stable'), {
      code: ErrorCodes.REFUSED,
      message:
        'set-channel refused: the update channel is set to "beta" by KESTRILO_UPDATE_CHANNEL, which the app cannot change',
    });
    assert.deepEqual(fake.requests, [
      { token: 'tok', command: 'set-channel', payload: { channel: 'beta' } },
      { token: 'tok', command: 'set-channel', payload: { channel: 'stable' } },
    ]);
  } finally {
    client.close();
    await fake.close();
  }
});

test('the heartbeat starts with ready and stops with close', async () => {
  const fake = await fakeLauncher('beat.sock', '{"ok":true,"status":{"state":"idle"}}\n');
  const env = {
    KESTRILO_LAUNCHER_IPC_ENDPOINT: fake.endpoint,
    KESTRILO_LAUNCHER_IPC_TOKEN: 'tok',
    KESTRILO_LAUNCHER_EXPECTED_VERSION: '3.1.0',
  };
  const client = new LauncherClient({ env, heartbeatIntervalMs: 10 });
  try {
    assert.equal(client.heartbeatTimer, null);
    await client.ready();
    await new Promise((resolve) => client.once('heartbeat', resolve));
    assert.equal(fake.requests[0].command, 'app-ready');
    assert.equal(fake.requests[0].payload.version, '3.1.0');
    assert.equal(fake.requests[0].payload.pid, process.pid);
    // The ready report declares the interval the timer keeps.
    assert.equal(fake.requests[0].payload.heartbeatIntervalMs, 10);
    const beat = fake.requests.find((r) => r.command === 'heartbeat');
    assert.equal(beat.payload.version, '3.1.0');
    client.close();
    assert.equal(client.heartbeatTimer, null);
    await assert.rejects(client.status(), { code: ErrorCodes.CLOSED });
  } finally {
    client.close();
    await fake.close();
  }
});

test('the heartbeat interval: 15 s unless set, a whole number of milliseconds up to an hour', async () => {
  const fake = await fakeLauncher('interval.sock', '{"ok":true,"status":{"state":"idle"}}\n');
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
  try {
    await client.ready();
    assert.equal(fake.requests[0].payload.heartbeatIntervalMs, 15000);
  } finally {
    client.close();
    await fake.close();
  }
  assert.equal(MAX_HEARTBEAT_INTERVAL_MS, 3600000);
  assert.equal(new LauncherClient({ env: {}, heartbeatIntervalMs: 3600000 }).options.heartbeatIntervalMs, 3600000);
  // Left out, undefined or null: the default.
  assert.equal(new LauncherClient({ env: {}, heartbeatIntervalMs: undefined }).options.heartbeatIntervalMs, 15000);
  assert.equal(new LauncherClient({ env: {}, heartbeatIntervalMs: null }).options.heartbeatIntervalMs, 15000);
  const cases = [
    [0, '0'],
    [-1, '-1'],
    [1.5, '1.5'],
    [3600001, '3600001'],
    ['15000', "'15000'"],
    [Number.NaN, 'NaN'],
  ];
  for (const [bad, shown] of cases) {
    assert.throws(() => new LauncherClient({ env: {}, heartbeatIntervalMs: bad }), {
      name: 'RangeError',
      message: `heartbeatIntervalMs must be a whole number of milliseconds from 1 to 3600000, not ${shown}`,
    });
  }
});

test('progress fields', () => {
  assert.deepEqual(progressOf(250, 1000, 99.6), { bytesPerSecond: 100, percent: 25, transferred: 250, total: 1000 });
  assert.deepEqual(progressOf(250, 0), { bytesPerSecond: 0, percent: 0, transferred: 250, total: 0 });
});

// The token must not reach whatever the app starts: a client built from
// process.env takes the variables out of it; an object given as env is left
// alone; launcherEnv() hands them on on purpose.
test('the launcher variables leave process.env', () => {
  const given = {
    KESTRILO_LAUNCHER_IPC_ENDPOINT: '/run/launcher.sock',
    KESTRILO_LAUNCHER_IPC_TOKEN: 'secret-token',
    KESTRILO_LAUNCHER_EXPECTED_VERSION: '2.0.0',
  };
  Object.assign(process.env, given);
  const client = new LauncherClient();
  assert.equal(client.endpoint, '/run/launcher.sock');
  assert.equal(client.token, 'secret-token');
  assert.equal(client.expectedVersion, '2.0.0');
  for (const name of Object.keys(given)) assert.equal(process.env[name], undefined, name);
  const seen = execFileSync(process.execPath, ['-e', 'process.stdout.write(JSON.stringify(process.env))'], {
    encoding: 'utf8',
  });
  for (const name of Object.keys(given)) assert.equal(JSON.parse(seen)[name], undefined, name);

  const later = new LauncherClient();
  assert.deepEqual([later.endpoint, later.token, later.expectedVersion], ['/run/launcher.sock', 'secret-token', '2.0.0']);
  assert.deepEqual(client.launcherEnv(), given);

  const own = { ...given };
  assert.equal(new LauncherClient({ env: own }).token, 'secret-token');
  assert.deepEqual(own, given);
});
