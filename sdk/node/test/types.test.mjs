// The package as an app installs it: packed with npm, unpacked into a fresh
// strict TypeScript project that has no @types/node, and compiled with tsc
// against an app that uses every exported name.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';

const PACKAGE = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const tsc = spawnSync('tsc', ['--version'], { encoding: 'utf8' });
const skip = tsc.error ? 'tsc is not installed (Debian package node-typescript; scripts/setup installs it)' : false;

const dir = mkdtempSync(path.join(tmpdir(), 'kestrilo-sdk-types-'));
after(() => rmSync(dir, { recursive: true, force: true }));

// An app's main file: every exported name, each event's argument by its type.
const APP = `
import {
  ENV_ENDPOINT, ENV_TOKEN, ENV_EXPECTED_VERSION, MAX_HEARTBEAT_INTERVAL_MS, ErrorCodes, UpdateErrorCodes,
  LauncherClient, LauncherError, UpdateError, progressOf, updateErrorCode,
} from '@kestrilo/launcher-client';
import type {
  CheckOptions, DownloadProgress, LauncherClientEvent, LauncherClientListener, LauncherClientOptions,
  LauncherErrorCode, LauncherState, LauncherStatus, RolledBackInfo, UpdateErrorCode, UpdateInfo, UpdatedInfo,
} from '@kestrilo/launcher-client';
import { answerWith, fakeLauncher } from '@kestrilo/launcher-client/testing';
import type { FakeAnswer, FakeLauncher, FakeRequest } from '@kestrilo/launcher-client/testing';

const names: string[] = [ENV_ENDPOINT, ENV_TOKEN, ENV_EXPECTED_VERSION];
const options: LauncherClientOptions = { heartbeatIntervalMs: MAX_HEARTBEAT_INTERVAL_MS, pollIntervalMs: 500 };
const launcher = new LauncherClient(options);
const state: LauncherState = 'idle';
const show = (s: LauncherStatus): string => \`\${s.state} \${s.launcherVersion ?? ''} \${s.downloadBytesPerSecond ?? 0}\`;
launcher.on('status', (s) => show(s));
launcher.on('checking', () => undefined);
launcher.on('update-available', (info: UpdateInfo) => info.version + (info.releaseDate ?? ''));
launcher.once('update-not-available', (info) => info.status.state);
launcher.on('download-progress', (p: DownloadProgress) => p.percent + p.bytesPerSecond + (p.secondsLeft ?? 0));
launcher.on('update-downloaded', (info) => info.version);
launcher.on('error', (err: UpdateError) => {
  const code: UpdateErrorCode = err.code;
  return code === UpdateErrorCodes.NETWORK || code === updateErrorCode(err.status);
});
launcher.on('update-required', (s) => s.requiredReleaseFailed === true);
launcher.on('updated', (u: UpdatedInfo) => u.from);
launcher.on('rolled-back', (r: RolledBackInfo) => r.reason);
launcher.on('heartbeat', (s) => s.lastHeartbeatAt);
launcher.on('heartbeat-error', (e: LauncherError) => e.refusal);
launcher.on('poll-error', (e) => {
  const code: LauncherErrorCode = e.code;
  return code === ErrorCodes.UNREACHABLE;
});
const listener: LauncherClientListener<'status'> = (s) => void s;
const event: LauncherClientEvent = 'status';
launcher.off(event, listener);
// @ts-expect-error: a progress listener takes a DownloadProgress
launcher.on('download-progress', (p: string) => p);
// @ts-expect-error: no such event
launcher.on('update-ready', () => undefined);
const user: CheckOptions = { userInitiated: true };
async function main(): Promise<void> {
  const fake: FakeLauncher = await fakeLauncher('launcher.sock', (r: FakeRequest) => answerWith({ state: r.command }));
  const none: FakeAnswer = null;
  await launcher.checkNow(user);
  await launcher.checkNow();
  await Promise.all([launcher.ready(), launcher.heartbeat(), launcher.status(), launcher.applyOnRestart()]);
  await Promise.all([launcher.restartAndApply(), launcher.activate()]);
  launcher.watch(100);
  launcher.unwatch();
  launcher.close();
  await fake.close();
  void [names, state, none, progressOf(1, 2, 3), launcher.launcherEnv(), launcher.launched, launcher.listenerCount(event)];
  if (launcher.emit('checking')) throw new UpdateError({ state: 'error', publishedAt: '', lastHeartbeatAt: '' });
}
void main();
`;

test('a fresh strict TypeScript project compiles against the packed package', { skip }, () => {
  const packed = execFileSync('npm', ['pack', '--silent', '--offline', '--pack-destination', dir], {
    cwd: PACKAGE,
    encoding: 'utf8',
    env: { ...process.env, npm_config_cache: path.join(dir, 'npm-cache'), npm_config_update_notifier: 'false' },
  });
  const tarball = path.join(dir, packed.trim().split('\n').pop());
  const listed = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).trim().split('\n').sort();
  assert.deepEqual(listed, [
    'package/README.md',
    'package/index.d.ts',
    'package/index.js',
    'package/package.json',
    'package/testing/fake.d.ts',
    'package/testing/fake.mjs',
  ]);

  // Every name the package exports is in the app.
  const exported = [
    ...readFileSync(path.join(PACKAGE, 'index.js'), 'utf8').matchAll(/^export (?:const|class|function) (\w+)/gm),
    ...readFileSync(path.join(PACKAGE, 'testing', 'fake.mjs'), 'utf8').matchAll(/^export (?:async )?function (\w+)/gm),
  ].map((m) => m[1]);
  assert.ok(exported.length >= 12, exported.join(' '));
  for (const name of exported) assert.match(APP, new RegExp(`\\b${name}\\b`), name);

  const project = path.join(dir, 'app');
  const installed = path.join(project, 'node_modules', '@kestrilo', 'launcher-client');
  mkdirSync(installed, { recursive: true });
  execFileSync('tar', ['-xzf', tarball, '--strip-components=1', '-C', installed]);
  writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
  writeFileSync(path.join(project, 'main.ts'), APP);
  // Node's own module resolution, and the classic one older projects keep.
  const configs = {
    nodenext: { module: 'nodenext', moduleResolution: 'nodenext' },
    node: { module: 'es2022', moduleResolution: 'node' },
  };
  for (const [name, resolution] of Object.entries(configs)) {
    const config = path.join(project, `tsconfig.${name}.json`);
    writeFileSync(
      config,
      JSON.stringify({
        compilerOptions: { strict: true, noEmit: true, target: 'es2022', types: [], ...resolution },
        files: ['main.ts'],
      }),
    );
    const run = spawnSync('tsc', ['-p', config], { cwd: project, encoding: 'utf8' });
    assert.equal(run.status, 0, `${name}: ${run.stdout}${run.stderr}`);
  }
});
