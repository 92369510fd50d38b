// The app's side of the launcher: it finds the launcher through the
// environment the launcher started it with, reports ready, keeps a heartbeat
// going, and asks for status and updates over the launcher's local socket.
//
// Wire: one connection per request; the request is one compact JSON line
// {"token","command","payload"} and the answer one JSON line
// {"ok","status","error"}.
import { EventEmitter } from 'node:events';
import net from 'node:net';

export const ENV_ENDPOINT = 'KESTRILO_LAUNCHER_IPC_ENDPOINT';
export const ENV_TOKEN = 'KESTRILO_LAUNCHER_IPC_TOKEN';
export const ENV_EXPECTED_VERSION = 'KESTRILO_LAUNCHER_EXPECTED_VERSION';
const LAUNCHER_VARIABLES = [ENV_ENDPOINT, ENV_TOKEN, ENV_EXPECTED_VERSION];

// What the launcher put into this process's environment, taken out of it by
// the first client that read it: every helper, plugin or shell the app starts
// inherits process.env, and with the token any of them could ask the launcher
// to restart the app or apply an update. Later clients read the same values
// from here; launcherEnv() hands them on where that is meant.
let takenFromProcess = null;

function launcherVariables(env) {
  if (env !== process.env) return env;
  if (takenFromProcess === null) {
    takenFromProcess = {};
    for (const name of LAUNCHER_VARIABLES) {
      if (process.env[name] !== undefined) takenFromProcess[name] = process.env[name];
      delete process.env[name];
    }
  }
  return takenFromProcess;
}

// The launcher reads at most this much of an answer's counterpart, and so do we.
const MAX_ANSWER_BYTES = 65536;

// The stable codes of LauncherError.
export const ErrorCodes = Object.freeze({
  NOT_CONFIGURED: 'LAUNCHER_NOT_CONFIGURED', // no endpoint or token in the environment
  UNREACHABLE: 'LAUNCHER_UNREACHABLE', // nobody listens at the endpoint
  TIMEOUT: 'LAUNCHER_TIMEOUT', // no complete answer before the deadline
  REFUSED: 'LAUNCHER_REFUSED', // the launcher answered "ok" false
  BAD_ANSWER: 'LAUNCHER_BAD_ANSWER', // the answer was malformed or too large
  CLOSED: 'LAUNCHER_CLIENT_CLOSED', // close() was called
});

export class LauncherError extends Error {
  constructor(code, message, { refusal, status, cause } = {}) {
    super(message, cause ? { cause } : undefined);
    this.name = 'LauncherError';
    this.code = code;
    // The launcher's own refusal text ("bad token", or its last error), when it refused.
    this.refusal = refusal;
    // The status that came with a refusal, when there was one.
    this.status = status;
  }
}

const DEFAULTS = {
  requestTimeoutMs: 5000,
  // Checking fetches the manifest, applying downloads the release: both
  // happen before the launcher answers.
  checkTimeoutMs: 120000,
  applyTimeoutMs: 30 * 60 * 1000,
  heartbeatIntervalMs: 15000,
  pollIntervalMs: 1000,
};

export class LauncherClient extends EventEmitter {
  constructor(options = {}) {
    super();
    const env = launcherVariables(options.env ?? process.env);
    this.endpoint = options.endpoint ?? env[ENV_ENDPOINT] ?? '';
    this.token = options.token ?? env[ENV_TOKEN] ?? '';
    this.expectedVersion = options.expectedVersion ?? env[ENV_EXPECTED_VERSION] ?? '';
    this.appPath = options.appPath ?? '';
    this.options = { ...DEFAULTS, ...options };
    this.closed = false;
    this.heartbeatTimer = null;
    this.pollTimer = null;
    this.polling = false;
    this.lastStatusKey = undefined;
    this.updateRequired = false; // what the last status received said
    this.download = null; // {startBytes, startAt} of the download being watched
    this.sockets = new Set();
  }

  // True when the launcher started this process (both coordinates are set).
  get launched() {
    return this.endpoint !== '' && this.token !== '';
  }

  // The three variables as the launcher set them, for a child process that
  // is meant to speak to the launcher itself: spread into its environment.
  launcherEnv() {
    const env = {};
    if (this.endpoint !== '') env[ENV_ENDPOINT] = this.endpoint;
    if (this.token !== '') env[ENV_TOKEN] = this.token;
    if (this.expectedVersion !== '') env[ENV_EXPECTED_VERSION] = this.expectedVersion;
    return env;
  }

  // Reports the app ready and starts the heartbeat timer.
  async ready() {
    const status = await this.request('app-ready', {
      version: this.expectedVersion,
      pid: process.pid,
      appPath: this.appPath,
      startedAt: new Date(Date.now() - process.uptime() * 1000).toISOString(),
    });
    this.startHeartbeat();
    return status;
  }

  // One heartbeat; the timer started by ready() sends them on its own.
  heartbeat() {
    return this.request('heartbeat', {
      version: this.expectedVersion,
      pid: process.pid,
      appPath: this.appPath,
      at: new Date().toISOString(),
    });
  }

  status() {
    return this.request('get-status');
  }
  checkNow() {
    return this.request('check-now', undefined, this.options.checkTimeoutMs);
  }
  applyOnRestart() {
    return this.request('apply-on-restart', undefined, this.options.applyTimeoutMs);
  }
  restartAndApply() {
    return this.request('restart-and-apply', undefined, this.options.applyTimeoutMs);
  }
  activate() {
    return this.request('activate');
  }

  // Polls the status and emits 'status' when it changes and
  // 'download-progress' while a release downloads. Failed polls are emitted
  // as 'poll-error' (never 'error', which would throw without a listener).
  watch(intervalMs = this.options.pollIntervalMs) {
    if (this.closed || this.pollTimer) return;
    const poll = async () => {
      if (this.polling || this.closed) return;
      this.polling = true;
      try {
        this.observe(await this.status());
      } catch (err) {
        if (!this.closed) this.emit('poll-error', err);
      } finally {
        this.polling = false;
      }
    };
    this.pollTimer = setInterval(poll, intervalMs);
    this.pollTimer.unref();
    poll();
  }

  unwatch() {
    clearInterval(this.pollTimer);
    this.pollTimer = null;
  }

  // Stops the heartbeat and the polling and ends requests in flight.
  close() {
    this.closed = true;
    clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
    this.unwatch();
    for (const s of this.sockets) s.destroy();
  }

  startHeartbeat() {
    if (this.closed || this.heartbeatTimer) return;
    this.heartbeatTimer = setInterval(() => {
      this.heartbeat().then(
        (status) => this.emit('heartbeat', status),
        (err) => {
          if (!this.closed) this.emit('heartbeat-error', err);
        },
      );
    }, this.options.heartbeatIntervalMs);
    // The app's own work keeps it alive, not the heartbeat.
    this.heartbeatTimer.unref();
  }

  observe(status) {
    // The heartbeat time moves with every beat and is no change of state.
    const { lastHeartbeatAt, ...rest } = status;
    const key = JSON.stringify(rest);
    if (key !== this.lastStatusKey) {
      this.lastStatusKey = key;
      this.emit('status', status);
    }
    const transferred = status.downloadBytes ?? 0;
    const total = status.downloadTotal ?? 0;
    if (status.state !== 'downloading' && transferred === 0) {
      this.download = null;
      return;
    }
    const now = Date.now();
    if (!this.download || transferred < this.download.lastBytes) {
      this.download = { startBytes: transferred, startAt: now, lastBytes: -1 };
    }
    // A download that has not received its first bytes has no progress yet.
    if (transferred === this.download.lastBytes || transferred === 0) return;
    this.download.lastBytes = transferred;
    const seconds = (now - this.download.startAt) / 1000;
    const rate = seconds > 0 ? (transferred - this.download.startBytes) / seconds : 0;
    this.emit('download-progress', progressOf(transferred, total, rate));
  }

  // Emits 'update-required' when a status says the running version must
  // update now and the status before it did not: once per change, whatever
  // the request that brought it. It fires before the request's promise
  // settles, so a listener sees it first.
  noteRequired(status) {
    const required = status.updateRequired === true;
    const was = this.updateRequired;
    this.updateRequired = required;
    if (required && !was && !this.closed) this.emit('update-required', status);
  }

  request(command, payload, timeoutMs = this.options.requestTimeoutMs) {
    if (this.closed) {
      return Promise.reject(new LauncherError(ErrorCodes.CLOSED, `${command}: the launcher client is closed`));
    }
    if (!this.launched) {
      return Promise.reject(
        new LauncherError(
          ErrorCodes.NOT_CONFIGURED,
          `${command}: not started by the launcher (${ENV_ENDPOINT} and ${ENV_TOKEN} are not set)`,
        ),
      );
    }
    const line = JSON.stringify({ token: this.token, command, payload: payload ?? {} }) + '\n';
    return exchange(this.endpoint, line, timeoutMs, this.sockets).then(
      (answer) => {
        const status = answer.status && typeof answer.status === 'object' ? answer.status : null;
        // A refusal's status is the launcher's state all the same.
        if (status) this.noteRequired(status);
        if (answer.ok === true && status) return status;
        if (answer.ok === true) {
          throw new LauncherError(ErrorCodes.BAD_ANSWER, `${command}: the answer carries no status`);
        }
        const refusal = typeof answer.error === 'string' ? answer.error : '';
        throw new LauncherError(ErrorCodes.REFUSED, `${command} refused: ${refusal || 'no reason given'}`, {
          refusal,
          status: answer.status ?? undefined,
        });
      },
      (err) => {
        if (this.closed && err.code !== ErrorCodes.CLOSED) {
          throw new LauncherError(ErrorCodes.CLOSED, `${command}: the launcher client is closed`, { cause: err });
        }
        throw err instanceof LauncherError ? withCommand(err, command) : err;
      },
    );
  }
}

// The progress record of other updaters, from the launcher's byte counts.
export function progressOf(transferred, total, bytesPerSecond = 0) {
  return {
    bytesPerSecond: Math.max(0, Math.round(bytesPerSecond)),
    percent: total > 0 ? Math.min(100, (transferred * 100) / total) : 0,
    transferred,
    total,
  };
}

function withCommand(err, command) {
  err.message = `${command}: ${err.message}`;
  return err;
}

// One request line out, one answer line back, within `timeoutMs`.
function exchange(endpoint, line, timeoutMs, sockets) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection({ path: endpoint });
    sockets.add(socket);
    const chunks = [];
    let size = 0;
    let settled = false;
    const finish = (err, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      sockets.delete(socket);
      socket.destroy();
      if (err) reject(err);
      else resolve(value);
    };
    const timer = setTimeout(
      () => finish(new LauncherError(ErrorCodes.TIMEOUT, `no answer from the launcher within ${timeoutMs} ms`)),
      timeoutMs,
    );
    const parse = () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const end = text.indexOf('\n');
      let value;
      try {
        value = JSON.parse(end >= 0 ? text.slice(0, end) : text);
      } catch (cause) {
        return finish(new LauncherError(ErrorCodes.BAD_ANSWER, 'malformed answer from the launcher', { cause }));
      }
      if (value === null || typeof value !== 'object' || Array.isArray(value) || typeof value.ok !== 'boolean') {
        return finish(new LauncherError(ErrorCodes.BAD_ANSWER, 'malformed answer from the launcher'));
      }
      finish(null, value);
    };
    socket.on('connect', () => socket.write(line));
    socket.on('data', (chunk) => {
      size += chunk.length;
      chunks.push(chunk);
      if (chunk.includes(10)) {
        if (size > MAX_ANSWER_BYTES && Buffer.concat(chunks).indexOf(10) >= MAX_ANSWER_BYTES) {
          return finish(new LauncherError(ErrorCodes.BAD_ANSWER, 'answer from the launcher is too large'));
        }
        return parse();
      }
      if (size >= MAX_ANSWER_BYTES) {
        finish(new LauncherError(ErrorCodes.BAD_ANSWER, 'answer from the launcher is too large'));
      }
    });
    socket.on('end', () => {
      if (size === 0) {
        return finish(new LauncherError(ErrorCodes.BAD_ANSWER, 'the launcher closed the connection without an answer'));
      }
      parse();
    });
    socket.on('error', (cause) => {
      const unreachable = ['ENOENT', 'ECONNREFUSED', 'ENOTSOCK', 'EACCES'].includes(cause.code);
      finish(
        unreachable
          ? new LauncherError(ErrorCodes.UNREACHABLE, `launcher not reachable at ${endpoint}: ${cause.code}`, { cause })
          : new LauncherError(ErrorCodes.UNREACHABLE, `connection to the launcher failed: ${cause.message}`, { cause }),
      );
    });
  });
}
