// The app's side of the launcher: it finds the launcher through the
// environment the launcher started it with, reports ready, keeps a heartbeat
// going, and asks for status and updates over the launcher's local socket.
//
// Wire: one connection per request; the request is one compact JSON line
// {"token","command","payload"} and the answer one JSON line
// {"ok","status","error"}.
import { EventEmitter } from 'node:events';
import net from 'node:net';
import { inspect } from 'node:util';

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
  UNREACHABLE: 'LAUNCHER_UNREACHABLE', // nobody listens at the endpoint, or it went before its answer was complete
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

// The stable codes of UpdateError, the launcher's failed operation as the
// 'error' event tells it. The launcher sets the code where the failure is
// made and sends it as the status's lastErrorCode, beside lastError's text.
export const UpdateErrorCodes = Object.freeze({
  NETWORK: 'UPDATE_NETWORK', // no connection, a cut or stalled transfer, a time limit
  TLS: 'UPDATE_TLS', // the secure connection failed: certificate, handshake
  SERVER: 'UPDATE_SERVER', // the release server answered badly: an HTTP status, a manifest that is not one
  VERIFICATION: 'UPDATE_VERIFICATION', // the release is not what its manifest says: digest, size, signature, archive
  DISK: 'UPDATE_DISK', // the file system refused: no space, no permission, an I/O error
  REFUSED: 'UPDATE_REFUSED', // the launcher will not do it: nothing to apply, a release that failed here, its limits
  OTHER: 'UPDATE_OTHER', // anything else: an app that did not start, a failed update worker
});

const UPDATE_ERROR_CODES = new Set(Object.values(UpdateErrorCodes));

// The code of a launcher status (a status in state "error", a
// LauncherError's status): its lastErrorCode when that is one of
// UpdateErrorCodes, else OTHER. A launcher older than the codes sends none;
// its failures are OTHER, for the text is no safe guide to what failed.
export function updateErrorCode(status) {
  const code = status && typeof status === 'object' ? status.lastErrorCode : undefined;
  return UPDATE_ERROR_CODES.has(code) ? code : UpdateErrorCodes.OTHER;
}

// The launcher's failed operation, from a status in state "error".
export class UpdateError extends Error {
  constructor(status) {
    const text = status.lastError ?? '';
    super(text || 'the launcher reports an error without a text');
    this.name = 'UpdateError';
    this.code = updateErrorCode(status);
    this.status = status;
  }
}

// The longest heartbeat interval the launcher takes in a ready report; it
// refuses a longer one as a malformed report.
export const MAX_HEARTBEAT_INTERVAL_MS = 60 * 60 * 1000;

const DEFAULTS = {
  requestTimeoutMs: 5000,
  // Checking fetches the manifest, applying downloads the release: both
  // happen before the launcher answers.
  checkTimeoutMs: 120000,
  applyTimeoutMs: 30 * 60 * 1000,
  heartbeatIntervalMs: 15000,
  pollIntervalMs: 1000,
  // While a download runs, watch() polls at least this often.
  downloadPollIntervalMs: 250,
};

// The events drawn from the launcher's status; a listener of any of them
// keeps the polling of watch() going.
const STATUS_EVENTS = new Set([
  'status',
  'checking',
  'update-available',
  'update-not-available',
  'download-progress',
  'update-downloaded',
  'error',
  'update-required',
  'updated',
  'rolled-back',
]);

const ZERO_TIME = '0001-01-01T00:00:00Z';

export class LauncherClient extends EventEmitter {
  constructor(options = {}) {
    super();
    const env = launcherVariables(options.env ?? process.env);
    this.endpoint = options.endpoint ?? env[ENV_ENDPOINT] ?? '';
    this.token = options.token ?? env[ENV_TOKEN] ?? '';
    this.expectedVersion = options.expectedVersion ?? env[ENV_EXPECTED_VERSION] ?? '';
    this.appPath = options.appPath ?? '';
    this.options = { ...DEFAULTS, ...options };
    // The ready report declares the interval, and the launcher refuses a
    // report whose interval it cannot count on: so does the client, at once.
    const beat = (this.options.heartbeatIntervalMs ??= DEFAULTS.heartbeatIntervalMs);
    if (!Number.isInteger(beat) || beat < 1 || beat > MAX_HEARTBEAT_INTERVAL_MS) {
      throw new RangeError(
        `heartbeatIntervalMs must be a whole number of milliseconds from 1 to ${MAX_HEARTBEAT_INTERVAL_MS}, ` +
          `not ${inspect(beat)}`,
      );
    }
    this.closed = false;
    this.heartbeatTimer = null;
    this.pollTimer = null;
    this.watchIntervalMs = 0; // set by watch(), 0 when not watching
    this.pollEveryMs = 0; // the interval the poll timer runs at
    this.downloading = false; // the last status received said "downloading"
    this.polling = false;
    this.sockets = new Set();
    // What the client made of the statuses it received.
    this.received = 0; // how many statuses it took in
    this.lastStatusKey = undefined;
    this.seen = null; // the status the lifecycle events were last drawn from
    this.checks = 0; // checkNow() calls awaiting their answer
    this.requirement = ''; // what the last status received required: '', 'required' or 'failed'
    this.download = null; // the download being watched
    this.leftover = null; // [bytes, total] of the last status that was not downloading
    this.progressState = undefined; // the state of the last status tellProgress saw
    this.takenAt = 0; // when the last status was taken in (Date.now())
    this.told = { updated: '', rolledBack: '' };
    this.hookListeners();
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

  // Reports the app ready, with the interval of the heartbeats it promises,
  // and starts the heartbeat timer that keeps the promise.
  async ready() {
    const status = await this.request('app-ready', {
      version: this.expectedVersion,
      pid: process.pid,
      appPath: this.appPath,
      startedAt: new Date(Date.now() - process.uptime() * 1000).toISOString(),
      heartbeatIntervalMs: this.options.heartbeatIntervalMs,
    });
    this.startHeartbeat();
    return status;
  }

  // One heartbeat now; the timer started by ready() sends them on its own.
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
  // Emits 'checking' as it asks; the answer brings the check's outcome.
  // Only a check that a person asked for ({ userInitiated: true }) is
  // offered a release whatever its staged rollout; one the app makes on its
  // own, the default, waits for this install's turn.
  checkNow(options) {
    const userInitiated = options?.userInitiated ?? false;
    if (typeof userInitiated !== 'boolean') {
      throw new TypeError(`checkNow: userInitiated must be true or false, not ${inspect(userInitiated)}`);
    }
    return this.request('check-now', userInitiated ? { userInitiated: true } : {}, this.options.checkTimeoutMs);
  }
  applyOnRestart() {
    return this.request('apply-on-restart', undefined, this.options.applyTimeoutMs);
  }
  // Follows `channel` from the launcher's next check on; kept by the
  // launcher across restarts. Refused when KESTRILO_UPDATE_CHANNEL sets the
  // channel, or for a name that is not one.
  setChannel(channel) {
    return this.request('set-channel', { channel });
  }
  restartAndApply() {
    return this.request('restart-and-apply', undefined, this.options.applyTimeoutMs);
  }
  activate() {
    return this.request('activate');
  }

  // Polls the status every `intervalMs` while anything listens to an event
  // drawn from it: one timer for all listeners, stopped when the last one
  // goes and started again by the next. Failed polls are emitted as
  // 'poll-error'. Outside a launched app there is nothing to poll and it
  // does nothing.
  watch(intervalMs = this.options.pollIntervalMs) {
    if (this.closed || !this.launched) return;
    if (this.pollTimer && intervalMs !== this.watchIntervalMs) this.stopPolling();
    this.watchIntervalMs = intervalMs;
    this.updatePolling(false);
  }

  // Stops the polling of watch(); the listeners stay.
  unwatch() {
    this.watchIntervalMs = 0;
    this.stopPolling();
  }

  // Stops the heartbeat and the polling and ends requests in flight.
  close() {
    this.closed = true;
    clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
    this.unwatch();
    for (const s of this.sockets) s.destroy();
  }

  // Also for removeAllListeners(), which takes the client's own hooks along.
  removeAllListeners(...args) {
    super.removeAllListeners(...args);
    this.hookListeners();
    return this;
  }

  // Polling follows the listeners of the status events.
  hookListeners() {
    this.onNewListener ??= (name) => {
      if (STATUS_EVENTS.has(name)) this.updatePolling(true);
    };
    this.onRemoveListener ??= (name) => {
      if (STATUS_EVENTS.has(name)) this.updatePolling(false);
    };
    if (!this.listeners('newListener').includes(this.onNewListener)) this.on('newListener', this.onNewListener);
    if (!this.listeners('removeListener').includes(this.onRemoveListener)) {
      this.on('removeListener', this.onRemoveListener);
    }
  }

  listening() {
    for (const name of STATUS_EVENTS) if (this.listenerCount(name) > 0) return true;
    return false;
  }

  // `adding`: a listener of a status event is about to be added.
  updatePolling(adding) {
    const wanted = this.watchIntervalMs > 0 && !this.closed && (adding || this.listening());
    if (!wanted) return this.stopPolling();
    const every = this.downloading
      ? Math.min(this.watchIntervalMs, this.options.downloadPollIntervalMs)
      : this.watchIntervalMs;
    if (this.pollTimer && every === this.pollEveryMs) return;
    const running = this.pollTimer !== null;
    this.stopPolling();
    this.pollEveryMs = every;
    this.pollTimer = setInterval(() => this.poll(), every);
    this.pollTimer.unref();
    // A change of pace is no reason for a poll now.
    if (!running) this.poll();
  }

  stopPolling() {
    clearInterval(this.pollTimer);
    this.pollTimer = null;
    this.pollEveryMs = 0;
  }

  async poll() {
    if (this.polling || this.closed) return;
    this.polling = true;
    try {
      await this.status();
    } catch (err) {
      if (!this.closed) this.tell('poll-error', err);
    } finally {
      this.polling = false;
    }
  }

  startHeartbeat() {
    if (this.closed || this.heartbeatTimer) return;
    this.heartbeatTimer = setInterval(() => {
      this.heartbeat().then(
        (status) => this.tell('heartbeat', status),
        (err) => {
          if (!this.closed) this.tell('heartbeat-error', err);
        },
      );
    }, this.options.heartbeatIntervalMs);
    // The app's own work keeps it alive, not the heartbeat.
    this.heartbeatTimer.unref();
  }

  // Emits an event; a listener that throws does so as from any event
  // emitter, not into the request whose answer brought the event. 'error'
  // without a listener is left out rather than thrown.
  tell(name, ...args) {
    if (name === 'error' && this.listenerCount('error') === 0) return;
    try {
      this.emit(name, ...args);
    } catch (err) {
      queueMicrotask(() => {
        throw err;
      });
    }
  }

  // Every status the client receives, a poll's or the answer to any call
  // (a refusal's included), goes through here before the call's promise
  // settles, so that a listener hears of it first.
  // `refused`: the answer to a refused call, whose status tells the refusal
  // (state "error") where the launcher's own state stays as it was: it raises
  // its events, and the next status is compared with the one before it.
  take(status, { observation, checked, refused }) {
    this.received++;
    // The heartbeat time moves with every beat and is no change of state.
    const { lastHeartbeatAt, ...rest } = status;
    const key = JSON.stringify(rest);
    if (key !== this.lastStatusKey) {
      this.lastStatusKey = key;
      this.tell('status', status);
    }
    this.tellPast(status);
    this.tellProgress(status);
    // Polls come faster while a download runs.
    if ((status.state === 'downloading') !== this.downloading) {
      this.downloading = status.state === 'downloading';
      if (this.pollTimer) this.updatePolling(false);
    }
    // A check the app asked for has its outcome in the answer; a poll
    // meanwhile would tell it half.
    if (!(observation && this.checks > 0)) {
      const prev = this.seen;
      if (!refused) this.seen = status;
      for (const [name, arg] of lifecycleEvents(prev, status, checked)) this.tell(name, arg);
    }
    // A required release that failed here is a requirement of its own: the
    // app that applied at the first word now has to send the user for help.
    const requirement =
      status.requiredReleaseFailed === true ? 'failed' : status.updateRequired === true ? 'required' : '';
    const was = this.requirement;
    this.requirement = requirement;
    if (requirement !== '' && requirement !== was) this.tell('update-required', status);
  }

  // What brought the running version in, once per client.
  tellPast(status) {
    const version = status.currentVersion ?? '';
    if (status.updatedFrom && `${status.updatedFrom} ${version}` !== this.told.updated) {
      this.told.updated = `${status.updatedFrom} ${version}`;
      this.tell('updated', { from: status.updatedFrom, version });
    }
    if (status.rolledBackFrom && `${status.rolledBackFrom} ${version}` !== this.told.rolledBack) {
      this.told.rolledBack = `${status.rolledBackFrom} ${version}`;
      this.tell('rolled-back', { from: status.rolledBackFrom, version, reason: status.rollbackReason ?? '' });
    }
  }

  // Progress while a download runs, and once more as it ends when the last
  // event did not say 100%: a download that ended between two polls, one
  // shorter than a poll included, still tells its end. The launcher keeps
  // the counts of its last download until the next one reports: those are
  // no progress, neither after it (in "idle" or "staged") nor at the start
  // of the next.
  tellProgress(status) {
    const bytes = status.downloadBytes ?? 0;
    const total = status.downloadTotal ?? 0;
    const was = this.progressState;
    this.progressState = status.state;
    const before = this.takenAt;
    this.takenAt = Date.now();
    if (status.state !== 'downloading') {
      const d = this.download;
      this.download = null;
      const leftover = this.leftover;
      this.leftover = [bytes, total];
      // The end of a download: its release is verified or staged now.
      const ended =
        (status.state === 'verifying' || status.state === 'staged') &&
        was !== undefined &&
        was !== 'verifying' &&
        was !== 'staged';
      if (!ended || total <= 0 || bytes !== total) return;
      if (d ? d.last === total : !leftover || (leftover[0] === bytes && leftover[1] === total)) return;
      // A download seen only at its end took at most the time since the
      // status before: its rate was at least this.
      const rate = d?.rate || (before > 0 && this.takenAt > before ? (total * 1000) / (this.takenAt - before) : 0);
      this.tell('download-progress', progressOf(total, total, rate));
      return;
    }
    const d = (this.download ??= { stale: this.leftover, from: null, last: 0, rate: 0 });
    if (d.stale) {
      if (bytes === d.stale[0] && total === d.stale[1]) return;
      d.stale = null;
    }
    // No bytes yet, or none since the last event.
    if (bytes === 0 || bytes === d.last) return;
    const now = Date.now();
    // Without the launcher's measure (an older launcher), the client's own:
    // from the first bytes seen, or from a download that began again.
    if (d.from === null || bytes < d.last) d.from = { bytes, at: now };
    d.last = bytes;
    const seconds = (now - d.from.at) / 1000;
    const measured = status.downloadBytesPerSecond;
    d.rate = isCount(measured) && measured > 0 ? measured : seconds > 0 ? (bytes - d.from.bytes) / seconds : 0;
    const progress = progressOf(bytes, total, d.rate);
    const left = status.downloadSecondsLeft;
    if (isCount(left) && left > 0) progress.secondsLeft = left;
    this.tell('download-progress', progress);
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
    // A poll or a heartbeat answered after another answer came in may hold
    // the older state of the two: its status is left out of the events.
    const observation = command === 'get-status' || command === 'heartbeat';
    const checked = command === 'check-now';
    const receivedBefore = this.received;
    if (checked) {
      this.checks++;
      this.tell('checking');
    }
    const line = JSON.stringify({ token: this.token, command, payload: payload ?? {} }) + '\n';
    return exchange(this.endpoint, line, timeoutMs, this.sockets).then(
      (answer) => {
        if (checked) this.checks--;
        const status = answer.status && typeof answer.status === 'object' ? answer.status : null;
        // A refusal's status raises its events too.
        if (status && !this.closed && !(observation && this.received !== receivedBefore)) {
          this.take(status, { observation, checked, refused: answer.ok !== true });
        }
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
        if (checked) this.checks--;
        if (this.closed && err.code !== ErrorCodes.CLOSED) {
          throw new LauncherError(ErrorCodes.CLOSED, `${command}: the launcher client is closed`, { cause: err });
        }
        throw err instanceof LauncherError ? withCommand(err, command) : err;
      },
    );
  }
}

// The lifecycle events that the step from `prev` (null for the first) to
// `next` raises, each once per change of state. `checked`: `next` answers a
// check the app asked for, which always has an outcome, even the state it
// had before.
function lifecycleEvents(prev, next, checked) {
  const was = prev?.state;
  const now = next.state;
  if (now === 'checking') return was === 'checking' ? [] : [['checking']];
  const ended = checked || was === 'checking';
  const entered = now !== was;
  switch (now) {
    case 'available':
      if (ended || entered || next.latestVersion !== prev?.latestVersion) {
        return [['update-available', updateInfo(next.latestVersion, next)]];
      }
      return [];
    case 'staged': {
      // Once per download: the release staged is new. A release newer than
      // it is one more offer, once per release found, and the outcome of a
      // check that found it; a check that found nothing newer than the
      // staged release has that for its outcome.
      const events = [];
      const staged = next.pendingVersion || next.latestVersion;
      if (entered || next.pendingVersion !== prev?.pendingVersion) {
        events.push(['update-downloaded', updateInfo(staged, next)]);
      }
      const newer = isNewer(next.latestVersion, next.pendingVersion);
      if (newer && (ended || entered || next.latestVersion !== prev?.latestVersion)) {
        events.push(['update-available', updateInfo(next.latestVersion, next)]);
      }
      if (events.length === 0 && ended) events.push(['update-not-available', updateInfo(staged, next)]);
      return events;
    }
    case 'idle':
      return ended ? [['update-not-available', updateInfo(next.currentVersion, next)]] : [];
    case 'error':
      return ended || entered || next.lastError !== prev?.lastError || next.lastErrorCode !== prev?.lastErrorCode
        ? [['error', new UpdateError(next)]]
        : [];
    default:
      return [];
  }
}

// Whether dotted version `a` is newer than `b` (both given); numbers compare
// as numbers, and a suffix after "-" makes a version older than without it.
function isNewer(a, b) {
  if (!a || !b || a === b) return false;
  const split = (v) => {
    const [core, pre = ''] = String(v).split(/-(.*)/s);
    return { parts: core.split('.'), pre };
  };
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < Math.max(x.parts.length, y.parts.length); i++) {
    const p = x.parts[i] ?? '0';
    const q = y.parts[i] ?? '0';
    if (p === q) continue;
    const m = Number(p);
    const n = Number(q);
    if (Number.isInteger(m) && Number.isInteger(n)) return m > n;
    return p > q;
  }
  if (x.pre === y.pre) return false;
  if (x.pre === '') return true;
  if (y.pre === '') return false;
  return x.pre > y.pre;
}

function isCount(v) {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0;
}

function updateInfo(version, status) {
  const info = { version: version ?? '' };
  if (status.publishedAt && status.publishedAt !== ZERO_TIME) info.releaseDate = status.publishedAt;
  if (status.releaseNotes) info.releaseNotes = status.releaseNotes;
  if (status.releaseNotesURL) info.releaseNotesURL = status.releaseNotesURL;
  info.status = status;
  return info;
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
    // `ended`: the launcher closed the connection before the line feed.
    const parse = (ended = false) => {
      const text = Buffer.concat(chunks).toString('utf8');
      const end = text.indexOf('\n');
      let value;
      try {
        value = JSON.parse(end >= 0 ? text.slice(0, end) : text);
      } catch (cause) {
        // A launcher that ends mid-answer (it quit, it crashed) is gone, not
        // malformed: an app retries as for one that is not there.
        if (ended) {
          return finish(
            new LauncherError(ErrorCodes.UNREACHABLE, 'the launcher closed the connection before its answer was complete', {
              cause,
            }),
          );
        }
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
        return finish(new LauncherError(ErrorCodes.UNREACHABLE, 'the launcher closed the connection without an answer'));
      }
      parse(true);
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
