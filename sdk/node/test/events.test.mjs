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
const stagedWithCounts = (bytes, total) => ({ ...staged, downloadBytes: bytes, downloadTotal: total });
// 2.0.0 staged, and a check found 2.1.0.
const newerThanStaged = { ...staged, latestVersion: '2.1.0' };
const NO_UPDATE = 'no update is available';
const TLS_TEXT = 'SSL certificate problem: unable to get local issuer certificate';
const CONNECT_TEXT = "failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
const FAILED_TEXT =
  'release "2.0.0" failed to start here (app-ready timeout) and is not tried again; ' +
  'kestrilo-ctl forget-failed lets it be tried';
const DISK_TEXT = 'write /base/App/downloads/kestrilo-1.2.0-tls-fix.zip.partial: no space left on device';
// A failure as the launcher reports it: its text and its code.
const failure = (lastError, lastErrorCode) => status('error', { lastError, lastErrorCode });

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
      return [
        name,
        arg.version,
        arg.releaseDate,
        arg.releaseNotes && `notes ${JSON.stringify(arg.releaseNotes)}`,
        arg.releaseNotesURL,
      ]
        .filter(Boolean)
        .join(' ');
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
    name: 'update-available carries the release notes and their page',
    steps: [
      {
        get: {
          ...available,
          releaseNotes: 'Faster start.\nFewer crashes.',
          releaseNotesURL: 'https://r.example/notes/2.0.0',
        },
      },
    ],
    want: [`update-available 2.0.0 ${DATE} notes "Faster start.\\nFewer crashes." https://r.example/notes/2.0.0`],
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
      { check: failure(TLS_TEXT, 'UPDATE_TLS') },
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
      { get: failure('manifest HTTP status 503', 'UPDATE_SERVER') },
      { get: failure('manifest HTTP status 503', 'UPDATE_SERVER') },
      { get: failure(CONNECT_TEXT, 'UPDATE_NETWORK') },
      { get: status('idle') },
      { get: failure(CONNECT_TEXT, 'UPDATE_NETWORK') },
      { get: failure(CONNECT_TEXT, 'UPDATE_OTHER') },
    ],
    want: [
      'error UPDATE_SERVER manifest HTTP status 503',
      `error UPDATE_NETWORK ${CONNECT_TEXT}`,
      `error UPDATE_NETWORK ${CONNECT_TEXT}`,
      `error UPDATE_OTHER ${CONNECT_TEXT}`,
    ],
  },
  {
    name: 'the code is the launcher\'s, never guessed from the text',
    steps: [
      { get: failure(DISK_TEXT, 'UPDATE_DISK') },
      { get: status('idle') },
      // An older launcher sends no code.
      { get: status('error', { lastError: DISK_TEXT }) },
      { get: status('idle') },
      { get: failure(TLS_TEXT, 'UPDATE_SOMETHING_NEW') },
    ],
    want: [`error UPDATE_DISK ${DISK_TEXT}`, `error UPDATE_OTHER ${DISK_TEXT}`, `error UPDATE_OTHER ${TLS_TEXT}`],
  },
  {
    name: "a refused apply's status is an error too",
    steps: [{ get: available }, { apply: failure(FAILED_TEXT, 'UPDATE_REFUSED'), refused: FAILED_TEXT }],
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
    name: 'a download shorter than a poll still tells its end, at 100%',
    steps: [{ get: available }, { get: stagedWithCounts(1000, 1000) }, { get: stagedWithCounts(1000, 1000) }],
    want: [`update-available 2.0.0 ${DATE}`, 'download-progress 100% 1000/1000', `update-downloaded 2.0.0 ${DATE}`],
  },
  {
    name: 'the last event of a download says 100%, once',
    steps: [
      { get: downloading(250, 1000) },
      { get: { ...downloading(1000, 1000), state: 'verifying' } },
      { get: stagedWithCounts(1000, 1000) },
    ],
    want: ['download-progress 25% 250/1000', 'download-progress 100% 1000/1000', `update-downloaded 2.0.0 ${DATE}`],
  },
  {
    name: 'a failed download ends without 100%, and a release staged before the client is no download',
    steps: [
      { get: stagedWithCounts(1000, 1000) },
      { get: downloading(250, 1000) },
      { get: { ...failure(CONNECT_TEXT, 'UPDATE_NETWORK'), downloadBytes: 250, downloadTotal: 1000 } },
    ],
    want: [`update-downloaded 2.0.0 ${DATE}`, 'download-progress 25% 250/1000', `error UPDATE_NETWORK ${CONNECT_TEXT}`],
  },
  {
    name: 'update-downloaded once per download, not on every check while staged',
    steps: [{ get: downloading(500, 1000) }, { get: stagedWithCounts(1000, 1000) }, { check: staged }, { check: staged }],
    want: [
      'download-progress 50% 500/1000',
      'download-progress 100% 1000/1000',
      `update-downloaded 2.0.0 ${DATE}`,
      'checking',
      `update-not-available 2.0.0 ${DATE}`,
      'checking',
      `update-not-available 2.0.0 ${DATE}`,
    ],
  },
  {
    name: 'a release newer than the staged one is offered, once, and its download is told',
    steps: [
      { get: staged },
      { get: newerThanStaged },
      { get: newerThanStaged },
      { check: newerThanStaged },
      { get: { ...staged, latestVersion: '2.1.0', pendingVersion: '2.1.0' } },
    ],
    want: [
      `update-downloaded 2.0.0 ${DATE}`,
      `update-available 2.1.0 ${DATE}`,
      'checking',
      `update-available 2.1.0 ${DATE}`,
      `update-downloaded 2.1.0 ${DATE}`,
    ],
  },
  {
    name: "a refusal is the refused call's: the state after it is compared with the one before",
    steps: [
      { get: available },
      { apply: failure(NO_UPDATE, 'UPDATE_REFUSED'), refused: NO_UPDATE },
      { get: available },
      { get: available },
    ],
    want: [`update-available 2.0.0 ${DATE}`, `error UPDATE_REFUSED ${NO_UPDATE}`],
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

// The rate and the time left are the launcher's, from the first event on;
// a launcher without them leaves the client its own measure.
test('progress carries the launcher\'s measure', async () => {
  let answer;
  const fake = await fakeLauncher(socket(), () => answer);
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
  const seen = [];
  client.on('download-progress', (p) => seen.push(p));
  const measured = (bytes, rate, left) => ({
    ...downloading(bytes, 1000),
    downloadBytesPerSecond: rate,
    ...(left ? { downloadSecondsLeft: left } : {}),
  });
  try {
    for (const s of [available, measured(250, 250, 3), measured(1000, 400, 0), stagedWithCounts(1000, 1000)]) {
      answer = answerWith(s);
      await client.status();
    }
    assert.deepEqual(seen, [
      { bytesPerSecond: 250, percent: 25, transferred: 250, total: 1000, secondsLeft: 3 },
      { bytesPerSecond: 400, percent: 100, transferred: 1000, total: 1000 },
    ]);
  } finally {
    client.close();
    await fake.close();
  }
});

// checkNow() is a check the app makes on its own unless told that a person
// asked for it; the launcher reads the flag from the payload.
test('checkNow says whether a person asked for it', async () => {
  const fake = await fakeLauncher(socket(), answerWith(status('idle')));
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
  try {
    await client.checkNow();
    await client.checkNow({ userInitiated: false });
    await client.checkNow({ userInitiated: true });
    assert.deepEqual(
      fake.requests.map((r) => r.payload),
      [{}, {}, { userInitiated: true }],
    );
    assert.throws(() => client.checkNow({ userInitiated: 'yes' }), {
      name: 'TypeError',
      message: "checkNow: userInitiated must be true or false, not 'yes'",
    });
  } finally {
    client.close();
    await fake.close();
  }
});

// While a download runs, watch() polls at downloadPollIntervalMs however
// slow its own interval: five polls come long before a minute's interval
// would bring the second.
test('a watched download is polled faster', async () => {
  const fake = await fakeLauncher(socket(), answerWith(downloading(250, 1000)));
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok', downloadPollIntervalMs: 10 });
  client.on('download-progress', () => {});
  try {
    client.watch(60000);
    await eventually(() => fake.requests.length >= 5, 20000, 'five polls');
  } finally {
    client.close();
    await fake.close();
  }
});

// A status's code as the launcher sent it, when it is one of the set; any
// other status (no code: an older launcher; a code this client does not
// know; not a status at all) is UPDATE_OTHER, whatever its text says.
test('error codes', () => {
  for (const code of Object.values(UpdateErrorCodes)) {
    assert.equal(updateErrorCode(failure('x', code)), code, code);
  }
  const others = [
    status('error', { lastError: DISK_TEXT }),
    failure(TLS_TEXT, ''),
    failure(TLS_TEXT, 'UPDATE_tls'),
    failure(TLS_TEXT, 'LAUNCHER_UNREACHABLE'),
    failure(TLS_TEXT, 7),
    status('idle'),
    undefined,
    null,
    TLS_TEXT,
  ];
  for (const s of others) assert.equal(updateErrorCode(s), UpdateErrorCodes.OTHER, JSON.stringify(s));
});
