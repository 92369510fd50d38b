// 'update-required': the launcher says the running version is older than the
// release's minimum version, or that the release it must update to failed to
// start here. The launcher built here does not reach those statuses on cue,
// so a fake launcher answers with them.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { ErrorCodes, LauncherClient } from '../index.js';
import { eventually } from '../testing/harness.mjs';
import { answerWith, fakeLauncher } from '../testing/fake.mjs';

const dir = mkdtempSync(path.join(tmpdir(), 'kestrilo-sdk-req-'));
after(() => rmSync(dir, { recursive: true, force: true }));

const ZERO_TIME = '0001-01-01T00:00:00Z';
const running = { state: 'idle', currentVersion: '1.0.0', publishedAt: ZERO_TIME, lastHeartbeatAt: ZERO_TIME };
const required = {
  ...running,
  state: 'available',
  latestVersion: '2.1.0',
  rolloutPercent: 10,
  minimumVersion: '2.0.0',
  updateRequired: true,
};

test('update-required comes once per change, from any answer', async () => {
  let answer = answerWith(running);
  const fake = await fakeLauncher(path.join(dir, 'any.sock'), () => answer);
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok', expectedVersion: '1.0.0' });
  const seen = [];
  client.on('update-required', (s) => seen.push(s));
  try {
    await client.ready();
    assert.deepEqual(seen, []);

    // Raised before the answer's promise settles.
    answer = answerWith(required);
    const checked = await client.checkNow();
    assert.deepEqual(seen, [checked]);
    assert.equal(checked.rolloutPercent, 10);
    assert.equal(checked.minimumVersion, '2.0.0');
    // Still required: nothing new, whatever brings the status.
    await client.status();
    await client.heartbeat();
    await client.activate();
    assert.equal(seen.length, 1);

    // Cleared, then required again: a refusal's status counts too.
    answer = answerWith({ ...required, updateRequired: undefined });
    await client.status();
    answer = answerWith({ ...required, state: 'error', lastError: 'download failed' }, { ok: false, error: 'download failed' });
    await assert.rejects(client.applyOnRestart(), { code: ErrorCodes.REFUSED });
    assert.equal(seen.length, 2);
    assert.equal(seen[1].lastError, 'download failed');
  } finally {
    client.close();
    await fake.close();
  }
});

test('a watched client raises it once, not on every poll', async () => {
  let answer = answerWith(running);
  const fake = await fakeLauncher(path.join(dir, 'poll.sock'), () => answer);
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok' });
  const seen = [];
  client.on('update-required', (s) => seen.push(s));
  try {
    client.watch(10);
    await eventually(() => fake.requests.length >= 2, 5000, 'two polls');
    assert.deepEqual(seen, []);
    answer = answerWith(required);
    await eventually(() => seen.length === 1, 5000, 'update-required');
    const after = fake.requests.length;
    await eventually(() => fake.requests.length >= after + 5, 5000, 'five more polls');
    assert.equal(seen.length, 1);
    assert.deepEqual(seen[0], required);
    assert.ok(fake.requests.every((r) => r.command === 'get-status'));
  } finally {
    client.close();
    await fake.close();
  }
});

test('a required release that failed here raises it again, once, with requiredReleaseFailed', async () => {
  let answer = answerWith(required);
  const fake = await fakeLauncher(path.join(dir, 'failed.sock'), () => answer);
  const client = new LauncherClient({ env: {}, endpoint: fake.endpoint, token: 'tok', expectedVersion: '1.0.0' });
  const seen = [];
  client.on('update-required', (s) => seen.push(s.requiredReleaseFailed === true ? 'failed here' : 'required'));
  const failed = { ...required, requiredReleaseFailed: true, notRespondingSince: '2026-01-01T00:00:45Z' };
  try {
    await client.ready();
    assert.deepEqual(seen, ['required']);

    // The apply is refused: the release failed here; the status says so.
    answer = answerWith(
      { ...failed, state: 'error', lastError: 'release "2.1.0" failed to start here', lastErrorCode: 'UPDATE_REFUSED' },
      { ok: false, error: 'release "2.1.0" failed to start here' },
    );
    const refused = await client.applyOnRestart().catch((err) => err);
    assert.equal(refused.code, ErrorCodes.REFUSED);
    assert.equal(refused.status.requiredReleaseFailed, true);
    assert.deepEqual(seen, ['required', 'failed here']);

    // Still failed: nothing new. The status members come as the launcher sent them.
    answer = answerWith(failed);
    const status = await client.status();
    assert.equal(status.requiredReleaseFailed, true);
    assert.equal(status.notRespondingSince, '2026-01-01T00:00:45Z');
    await client.heartbeat();
    assert.deepEqual(seen, ['required', 'failed here']);

    // A newer required release that has not failed here: apply again.
    answer = answerWith({ ...required, latestVersion: '2.2.0' });
    await client.status();
    assert.deepEqual(seen, ['required', 'failed here', 'required']);

    // Failed without the launcher saying updateRequired beside it still counts.
    answer = answerWith(running);
    await client.status();
    answer = answerWith({ ...running, requiredReleaseFailed: true });
    await client.status();
    assert.deepEqual(seen, ['required', 'failed here', 'required', 'failed here']);
  } finally {
    client.close();
    await fake.close();
  }
});
