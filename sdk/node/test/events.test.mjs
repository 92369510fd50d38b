// The events a client draws from the launcher's status, from a fake launcher
// that answers a script of status records: the real launcher does not reach
// these states on cue.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { ErrorCodes, LauncherClient, UpdateErrorCodes, updateErrorCode } from '../index.js';
import { eventually } from '../testing/harness.mjs';
import { answerWith, fakeLauncher } from '../testing/fake.mjs';

const dir = mkdtempSync(path.join(tmpdir(), 'kestrilo-sdk-ev-'));
after(() => rmSync(dir, { recursive: true, force: true }));
let sockets = 0;
const socket = () => path.join(dir, `${sockets++}.sock`);

const ZERO_TIME = '0001-01-01T00:00:00Z';
const DATE = '2026-03-01T10:00:00Z';
const status = (state, more = {}) => ({
  state,
  currentVersion: '1.0.0',
  publishedAt: ZERO_TIME,
  lastHeartbeatAt: ZERO_TIME,
  ...more,
});
const available = status('available', { latestVersion: '2.0.0', publishedAt: DATE });
const downloading = (bytes, total) =>
  status('downloading', { latestVersion: '2.0.0', publishedAt: DATE, downloadBytes: bytes, downloadTotal: total });
const staged = status('staged', { latestVersion: '2.0.0', pendingVersion: '2.0.0', publishedAt: DATE });
const TLS_TEXT = 'SSL certificate problem: unable to get local issuer certificate';
const CONNECT_TEXT = "failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
const FAILED_TEXT =
  'release "2.0.0" failed to start here (app-ready timeout) and is not tried again; ' +
  'kestrilo-ctl forget-failed lets it be tried';

const EVENTS = [
  'checking',
  'update-available',
  'update-not-available',
  'download-progress',
  'update-downloaded',
  'error',
  'update-required',
  'updated',
  'rolled-back',
];

// An event as one line.
function line(name, arg) {
  switch (name) {
    case 'update-available':
    case 'update-not-available':
    case 'update-downloaded':
      return [name, arg.version, arg.releaseDate].filter(Boolean).join(' ');
    case 'download-progress':
      return `${name} ${arg.percent}% ${arg.transferred}/${arg.total}`;
    case 'error':
      return `error ${arg.code} ${arg.message}`;
    case 'update-required':
      return `${name} ${arg.minimumVersion}`;
    case 'updated':
      return `updated from ${arg.from} to ${arg.version}`;
    case 'rolled-back':
      return `rolled-back from ${arg.from} to ${arg.version}: ${arg.reason}`;
    default:
      return name;
  }
}

// Steps, each answered by the fake launcher:
//   {get: S}                 status() answered with S
//   {check: S, during: [..]} checkNow() answered with S once status() got each of `during`
//   {apply: S, refused: T}   applyOnRestart() answered with S, or refused with T
//   {late: S, apply: A}      a status() answered with S only after applyOnRestart() got A
const cases = [
  {
    name: 'the counts of the last download are no progress after it',
    steps: [
      { get: status('idle', { currentVersion: '2.0.0', updatedFrom: '1.0.0', downloadBytes: 1057794, downloadTotal: 1057794 }) },
      { get: status('idle', { currentVersion: '2.0.0', updatedFrom: '1.0.0', downloadBytes: 1057794, downloadTotal: 1057794 }) },
    ],
    want: ['updated from 1.0.0 to 2.0.0'],
  },
  {
    name: 'a download: progress while it runs, then downloaded',
    steps: [
      { get: available },
      { get: downloading(0, 1000) },
      { get: downloading(250, 1000) },
      { get: downloading(250, 1000) },
      { get: downloading(1000, 1000) },
      { get: { ...staged, downloadBytes: 1000, downloadTotal: 1000 } },
      { get: { ...staged, downloadBytes: 1000, downloadTotal: 1000 } },
    ],
    want: [
      `update-available 2.0.0 ${DATE}`,
      'download-progress 25% 250/1000',
      'download-progress 100% 1000/1000',
      `update-downloaded 2.0.0 ${DATE}`,
    ],
  },
  {
    name: 'the next download starts from its own counts',
    steps: [
      { get: status('idle', { downloadBytes: 1000, downloadTotal: 1000 }) },
      { get: downloading(1000, 1000) },
      { get: downloading(300, 2000) },
    ],
    want: ['download-progress 15% 300/2000'],
  },
  {
    name: 'a check the app asks for has one outcome, whatever the state before',
    steps: [
      { check: status('idle') },
      { check: status('idle') },
      { check: available },
      { check: available },
      { check: staged },
      { check: status('error', { lastError: TLS_TEXT }) },
    ],
    want: [
      'checking',
      'update-not-available 1.0.0',
      'checking',
      'update-not-available 1.0.0',
      'checking',
      `update-available 2.0.0 ${DATE}`,
      'checking',
      `update-available 2.0.0 ${DATE}`,
      'checking',
      `update-downloaded 2.0.0 ${DATE}`,
      'checking',
      `error UPDATE_TLS ${TLS_TEXT}`,
    ],
  },
  {
    name: 'a poll during a check leaves the outcome to the answer',
    steps: [{ get: status('idle') }, { check: available, during: [status('idle'), available] }, { get: available }],
    want: ['checking', `update-available 2.0.0 ${DATE}`],
  },
  {
    name: 'a check the launcher reports',
    steps: [
      { get: status('idle') },
      { get: status('checking') },
      { get: status('checking') },
      { get: status('idle') },
      { get: status('idle') },
      { get: status('checking') },
      { get: available },
    ],
    want: ['checking', 'update-not-available 1.0.0', 'checking', `update-available 2.0.0 ${DATE}`],
  },
  {
    name: 'an error once per change',
    steps: [
      { get: status('error', { lastError: 'manifest HTTP status 503' }) },
      { get: status('error', { lastError: 'manifest HTTP status 503' }) },
      { get: status('error', { lastError: CONNECT_TEXT }) },
      { get: status('idle') },
      { get: status('error', { lastError: CONNECT_TEXT }) },
    ],
    want: [
      'error UPDATE_SERVER manifest HTTP status 503',
      `error UPDATE_NETWORK ${CONNECT_TEXT}`,
      `error UPDATE_NETWORK ${CONNECT_TEXT}`,
    ],
  },
  {
    name: "a refused apply's status is an error too",
    steps: [{ get: available }, { apply: status('error', { lastError: FAILED_TEXT }), refused: FAILED_TEXT }],
    want: [`update-available 2.0.0 ${DATE}`, `error UPDATE_REFUSED ${FAILED_TEXT}`],
  },
  {
    name: 'a poll answered after a later answer is left out',
    steps: [{ get: downloading(500, 1000) }, { late: downloading(900, 1000), apply: staged }, { get: staged }],
    want: ['download-progress 50% 500/1000', `update-downloaded 2.0.0 ${DATE}`],
  },
  {
    name: 'a rollback is told once',
    steps: [
      {
        get: status('launching', {
          lastError: 'rollback: app-ready timeout',
          rolledBackFrom: '1.1.0',
          rollbackReason: 'app-ready timeout',
        }),
      },
      { get: status('idle', { rolledBackFrom: '1.1.0', rollbackReason: 'app-ready timeout' }) },
    ],
    want: ['rolled-back from 1.1.0 to 1.0.0: app-ready timeout'],
  },
  {
    name: 'a required update',
    steps: [
      { get: { ...available, latestVersion: '2.1.0', minimumVersion: '2.0.0', updateRequired: true } },
      { get: { ...available, latestVersion: '2.1.0', minimumVersion: '2.0.0', updateRequired: true } },
    ],
    want: [`update-available 2.1.0 ${DATE}`, 'update-required 2.0.0'],
  },
];

// A promise and the function that settles it.
function held() {
  let release;
  const promise = new Promise((resolve) => (release = resolve));
  return { promise, release };
}

test('status records to events', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answers = {};
      const fake = await fakeLauncher(socket(), (r) => answers[r.command] ?? null);
      const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
      const seen = [];
      for (const name of EVENTS) client.on(name, (arg) => seen.push(line(name, arg)));
      try {
        for (const step of c.steps) {
          if (step.get) {
            answers['get-status'] = answerWith(step.get);
            await client.status();
          } else if (step.check) {
            const answer = held();
            answers['check-now'] = answer.promise.then(() => answerWith(step.check));
            const checked = client.checkNow();
            for (const s of step.during ?? []) {
              answers['get-status'] = answerWith(s);
              await client.status();
            }
            answer.release();
            await checked;
          } else if (step.late) {
            const answer = held();
            answers['get-status'] = answer.promise.then(() => answerWith(step.late));
            const late = client.status();
            answers['apply-on-restart'] = answerWith(step.apply);
            await client.applyOnRestart();
            answer.release();
            assert.deepEqual(await late, step.late);
          } else if (step.refused) {
            answers['apply-on-restart'] = answerWith(step.apply, { ok: false, error: step.refused });
            await assert.rejects(client.applyOnRestart(), { code: ErrorCodes.REFUSED, refusal: step.refused });
          } else {
            answers['apply-on-restart'] = answerWith(step.apply);
            await client.applyOnRestart();
          }
        }
        assert.deepEqual(seen, c.want);
      } finally {
        client.close();
        await fake.close();
      }
    });
  }
});

// The texts the launcher, its HTTP client and the system write into
// lastError, and the codes they get.
test('error codes', () => {
  const cases = [
    [CONNECT_TEXT, UpdateErrorCodes.NETWORK],
    ['could not resolve host: updates.example', UpdateErrorCodes.NETWORK],
    ['transfer closed with 5 bytes remaining to read', UpdateErrorCodes.NETWORK],
    ['operation timed out after 5000 milliseconds with 0 bytes received', UpdateErrorCodes.NETWORK],
    ['context deadline exceeded', UpdateErrorCodes.NETWORK],
    ['context canceled', UpdateErrorCodes.NETWORK],
    [TLS_TEXT, UpdateErrorCodes.TLS],
    ["SSL: no alternative certificate subject name matches target host name 'updates.example'", UpdateErrorCodes.TLS],
    ['manifest HTTP status 404', UpdateErrorCodes.SERVER],
    ['artifact HTTP status 503', UpdateErrorCodes.SERVER],
    ['invalid JSON: NUL byte in input', UpdateErrorCodes.SERVER],
    ['manifest body exceeds 262144 bytes', UpdateErrorCodes.SERVER],
    ['schemaVersion is required', UpdateErrorCodes.SERVER],
    ['manifest platform "linux-x64" does not match "darwin-arm64"', UpdateErrorCodes.SERVER],
    ['maximum (10) redirects followed', UpdateErrorCodes.SERVER],
    ['sha256 mismatch: got 00ff', UpdateErrorCodes.VERIFICATION],
    ['artifact size mismatch: got 99995 want 100000', UpdateErrorCodes.VERIFICATION],
    ['release signature does not match', UpdateErrorCodes.VERIFICATION],
    ['release signature key "S2V5" is not trusted', UpdateErrorCodes.VERIFICATION],
    ['unsafe zip path "../evil"', UpdateErrorCodes.VERIFICATION],
    ['open /base/App/downloads/app-2.0.0.zip: not a zip archive', UpdateErrorCodes.VERIFICATION],
    ['staged application is incomplete: app executable is missing', UpdateErrorCodes.VERIFICATION],
    ['write /base/App/versions/2.0.0/app.asar: no space left on device', UpdateErrorCodes.DISK],
    ['mkdir /base/App/versions/2.0.0: permission denied', UpdateErrorCodes.DISK],
    ['zip entry "app.asar": read error: input/output error', UpdateErrorCodes.DISK],
    ['no update is available', UpdateErrorCodes.REFUSED],
    ['no staged update', UpdateErrorCodes.REFUSED],
    ['update URL origin is not allowed: https://mirror.example', UpdateErrorCodes.REFUSED],
    [FAILED_TEXT, UpdateErrorCodes.REFUSED],
    ['artifact exceeds max size', UpdateErrorCodes.REFUSED],
    ['update check already in progress', UpdateErrorCodes.REFUSED],
    ['app-ready timeout', UpdateErrorCodes.OTHER],
    ['update worker sent nothing for 30000 ms', UpdateErrorCodes.OTHER],
    ['', UpdateErrorCodes.OTHER],
  ];
  for (const [text, code] of cases) assert.equal(updateErrorCode(text), code, text);
});

// One timer polls for every listener of the status events, and none while
// nothing listens. A second client's polls tell that time went by.
test('one poll for all listeners, none without one', async () => {
  let polled = 0;
  const fake = await fakeLauncher(socket(), (r) =>
    // A new version on each poll of the watched client: each is one 'status' event.
    answerWith(r.token === 'tok' ? status('idle', { currentVersion: `1.0.${++polled}` }) : status('idle')),
  );
  const polls = () => fake.requests.filter((r) => r.token === 'tok').length;
  const ticks = () => fake.requests.filter((r) => r.token === 'clock').length;
  const clock = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'clock' });
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
  try {
    clock.on('status', () => {});
    clock.watch(5);
    client.watch(5);
    // Watching with nobody listening polls nothing.
    await eventually(() => ticks() >= 5, 5000, 'five ticks');
    assert.equal(polls(), 0);

    const atEvent = [];
    const onStatus = (s) => atEvent.push([s.currentVersion, polls()]);
    const onAvailable = () => {};
    client.on('status', onStatus);
    client.on('update-available', onAvailable);
    await eventually(() => atEvent.length >= 10, 5000, 'ten polls');
    // Each status came from the only poll under way.
    for (const [i, [version, requests]] of atEvent.slice(0, 10).entries()) {
      assert.deepEqual([version, requests], [`1.0.${i + 1}`, i + 1]);
    }

    client.off('status', onStatus);
    client.off('update-available', onAvailable);
    const left = polls();
    let ticked = ticks();
    await eventually(() => ticks() >= ticked + 5, 5000, 'five more ticks');
    // At most the poll that was under way.
    assert.ok(polls() <= left + 1, `${polls()} polls after ${left}`);
    const stopped = polls();
    ticked = ticks();
    await eventually(() => ticks() >= ticked + 5, 5000, 'five more ticks');
    assert.equal(polls(), stopped);

    // Listeners added after removeAllListeners() start it again too.
    client.removeAllListeners();
    client.once('status', () => {});
    await eventually(() => polls() > stopped, 5000, 'polling again');
  } finally {
    clock.close();
    client.close();
    await fake.close();
  }
});

// In development the app runs without the launcher: watch() does nothing,
// where it would report a failed poll every interval. The launched client's
// polls tell that time went by.
test('watch() outside a launched app', async () => {
  const fake = await fakeLauncher(socket(), answerWith(status('idle')));
  const launched = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
  const alone = new LauncherClient({ env: {} });
  const reported = [];
  try {
    assert.equal(alone.launched, false);
    alone.on('poll-error', (err) => reported.push(err));
    alone.on('status', (s) => reported.push(s));
    alone.watch(5);
    launched.on('status', () => {});
    launched.watch(5);
    await eventually(() => fake.requests.length >= 10, 5000, 'ten polls of the launched client');
    assert.deepEqual(reported, []);
  } finally {
    alone.close();
    launched.close();
    await fake.close();
  }
});
