// Runs the real launcher against a versioned layout in a temporary base
// directory, with the apps of testing/app.mjs as its versions.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32 } from 'node:zlib';

const APP = path.join(path.dirname(fileURLToPath(import.meta.url)), 'app.mjs');

export function launcherBin() {
  const bin = process.env.KESTRILO_LAUNCHER_BIN;
  if (!bin) throw new Error('KESTRILO_LAUNCHER_BIN is not set');
  return bin;
}

// The executable of a version: runs app.mjs in `mode`, logging to `log`.
export function appScript(mode, log) {
  return `#!/bin/sh\nexec '${process.execPath}' '${APP}' ${mode} '${log}'\n`;
}

export class Layout {
  constructor() {
    this.base = mkdtempSync(path.join(tmpdir(), 'kestrilo-sdk-'));
    this.appRoot = path.join(this.base, 'App');
    this.versions = path.join(this.appRoot, 'versions');
    this.log = path.join(this.base, 'app.log');
    this.launcher = null;
    writeFileSync(this.log, '');
  }

  install(version, mode) {
    const dir = path.join(this.versions, version);
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'Kestrilo'), appScript(mode, this.log));
    chmodSync(path.join(dir, 'Kestrilo'), 0o755);
  }

  point(version) {
    const pointer = {
      currentVersion: version,
      currentAppPath: path.join(this.versions, version),
      previousVersion: '',
      previousAppPath: '',
      channel: 'stable',
      updatedAt: new Date().toISOString(),
      lastKnownGoodVersion: '',
      pendingVersion: '',
    };
    writeFileSync(path.join(this.appRoot, 'current.json'), JSON.stringify(pointer, null, 2) + '\n');
  }

  pointer() {
    return JSON.parse(readFileSync(path.join(this.appRoot, 'current.json'), 'utf8'));
  }

  // Update checks go to `manifestURL`, always on loopback.
  start(manifestURL = 'http://127.0.0.1:1/m.json') {
    const env = {
      PATH: process.env.PATH,
      KESTRILO_LAUNCHER_BASE_DIR: this.base,
      KESTRILO_LAUNCHER_MANIFEST_URL: manifestURL,
      KESTRILO_LAUNCHER_TEST_MODE: '1',
    };
    for (const [k, v] of Object.entries(process.env)) if (/^(ASAN|UBSAN|TSAN|LSAN)_/.test(k)) env[k] = v;
    this.launcher = spawn(launcherBin(), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.stderr = '';
    this.launcher.stderr.on('data', (d) => (this.stderr += d));
  }

  // The session file the launcher wrote, once it is there.
  session() {
    const file = path.join(this.base, 'State', 'launcher-session.json');
    return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
  }

  events(kind) {
    return readFileSync(this.log, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((e) => kind === undefined || e.event === kind);
  }

  // Kills the launcher and every app it started (each in its own group).
  cleanup() {
    if (this.launcher && this.launcher.exitCode === null) this.launcher.kill('SIGKILL');
    for (const e of this.events('start')) {
      try {
        process.kill(-e.pid, 'SIGKILL');
      } catch {}
    }
    rmSync(this.base, { recursive: true, force: true });
  }
}

// Waits for `f` to return something truthy, checking every 10 ms, for at
// most `withinMs`.
export async function eventually(f, withinMs = 20000, what = 'condition') {
  const until = Date.now() + withinMs;
  for (;;) {
    const v = f();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A zip archive of stored entries: [{name, data, mode}].
export function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data, mode = 0o644 } of entries) {
    const nameBuf = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made on Unix: the mode is in the external attributes
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(((0o100000 | mode) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

export function sha256(buf) {
  return createHash('sha256').update(buf).digest('hex');
}
