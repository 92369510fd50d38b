// Self-contained: an app compiles against these types without @types/node.

export const ENV_ENDPOINT: 'KESTRILO_LAUNCHER_IPC_ENDPOINT';
export const ENV_TOKEN: 'KESTRILO_LAUNCHER_IPC_TOKEN';
export const ENV_EXPECTED_VERSION: 'KESTRILO_LAUNCHER_EXPECTED_VERSION';

/**
 * The launcher's state words:
 * - idle: nothing in progress, nothing newer known;
 * - checking: a manifest check runs, a scheduled one too (checkNow() also emits 'checking' as it asks);
 * - available: the last check found a newer release (latestVersion);
 * - downloading: a release is being downloaded (downloadBytes of downloadTotal);
 * - verifying: a downloaded release is verified and unpacked;
 * - staged: a release is unpacked and waits for a restart (pendingVersion);
 * - launching: the launcher started the app and awaits its ready report;
 * - error: the last operation failed (lastError).
 * A later launcher may add words; treat an unknown one as nothing in progress.
 */
export type LauncherState =
  | 'idle'
  | 'checking'
  | 'available'
  | 'downloading'
  | 'verifying'
  | 'staged'
  | 'launching'
  | 'error'
  | (string & {});

/** The launcher's snapshot, as every answer carries it. */
export interface LauncherStatus {
  state: LauncherState;
  lastError?: string;
  currentVersion?: string;
  latestVersion?: string;
  pendingVersion?: string;
  manifestURL?: string;
  channel?: string;
  platform?: string;
  /** RFC 3339; 0001-01-01T00:00:00Z when unknown. */
  publishedAt: string;
  /** RFC 3339; 0001-01-01T00:00:00Z before the first heartbeat. */
  lastHeartbeatAt: string;
  /**
   * RFC 3339: since when the app has missed three heartbeats in a row of the interval its ready report
   * declared; absent while it answers.
   */
  notRespondingSince?: string;
  /** The launcher's own version. */
  launcherVersion?: string;
  downloadBytes?: number;
  downloadTotal?: number;
  /**
   * While the state is "downloading": the download's rate over the last seconds, in bytes a second, and
   * the whole seconds it has left at that rate, as the launcher measures them; absent while unknown.
   */
  downloadBytesPerSecond?: number;
  downloadSecondsLeft?: number;
  /**
   * The share of installs (1 to 100) that checks offer the release the last check saw, when its manifest
   * set one: scheduled checks and checkNow() wait for this install's turn; checkNow({ userInitiated: true })
   * is offered the release anyway. Absent when its rollout is halted (see rolloutHalted).
   */
  rolloutPercent?: number;
  /** The oldest version the release's publisher still lets run, when its manifest names one. */
  minimumVersion?: string;
  /** True when the running version is older than minimumVersion and must update now; else absent. */
  updateRequired?: boolean;
  /**
   * True beside updateRequired when the release it must update to failed to start here and is refused:
   * no update will come, so the app tells the user to get help; else absent.
   */
  requiredReleaseFailed?: boolean;
  /** The version an update in this launcher's run switched away from, while the version it brought runs. */
  updatedFrom?: string;
  /** The version a rollback in this launcher's run left, while the version it went back to runs. */
  rolledBackFrom?: string;
  /** Why it rolled back, e.g. "app-ready timeout". */
  rollbackReason?: string;
  /** The release the launcher downloads, verifies and unpacks, until it is recorded pending; else absent. */
  stagingVersion?: string;
  /**
   * What kind of failure lastError is (one of UpdateErrorCodes), when the state is "error"; absent
   * beside a lastError that is only a note, and from a launcher older than the codes.
   */
  lastErrorCode?: string;
  /** When the launcher last asked for the release manifest (RFC 3339); absent before its first check. */
  lastCheckAt?: string;
  /** That check's error, when it failed; else absent. */
  lastCheckError?: string;
  /** What the release on offer (latestVersion) brings, as its manifest says (at most 16 KiB); else absent. */
  releaseNotes?: string;
  /** An https page about the release on offer, when its manifest names one. */
  releaseNotesURL?: string;
  /**
   * True when the release the last check saw has its rollout halted (rolloutPercent 0 in its manifest):
   * nobody is offered it, an install that it requires included; else absent.
   */
  rolloutHalted?: boolean;
}

/** What 'update-available', 'update-not-available' and 'update-downloaded' tell. */
export interface UpdateInfo {
  /** The release found (latestVersion), the one staged (pendingVersion), or the running one when nothing newer is. */
  version: string;
  /** The release's publishedAt, when the manifest gave one. */
  releaseDate?: string;
  /** The status's releaseNotes and releaseNotesURL, when the manifest gave them. */
  releaseNotes?: string;
  releaseNotesURL?: string;
  status: LauncherStatus;
}

/** What 'updated' tells: the running version came in by an update from `from`. */
export interface UpdatedInfo {
  from: string;
  version: string;
}

/** What 'rolled-back' tells: `from` failed, for `reason`, and the launcher went back to `version`. */
export interface RolledBackInfo {
  from: string;
  version: string;
  reason: string;
}

export interface DownloadProgress {
  /**
   * The launcher's measure (downloadBytesPerSecond); from a launcher without it, the client's own, 0 on
   * its first event.
   */
  bytesPerSecond: number;
  /** 0 to 100; 0 while the total is unknown. The last event of a download says 100. */
  percent: number;
  transferred: number;
  total: number;
  /** The whole seconds left, as the launcher measures them (downloadSecondsLeft); absent while unknown. */
  secondsLeft?: number;
}

/** The longest heartbeat interval the launcher takes in a ready report: one hour. */
export declare const MAX_HEARTBEAT_INTERVAL_MS: 3600000;

export declare const ErrorCodes: Readonly<{
  NOT_CONFIGURED: 'LAUNCHER_NOT_CONFIGURED';
  UNREACHABLE: 'LAUNCHER_UNREACHABLE';
  TIMEOUT: 'LAUNCHER_TIMEOUT';
  REFUSED: 'LAUNCHER_REFUSED';
  BAD_ANSWER: 'LAUNCHER_BAD_ANSWER';
  CLOSED: 'LAUNCHER_CLIENT_CLOSED';
}>;
export type LauncherErrorCode = (typeof ErrorCodes)[keyof typeof ErrorCodes];

/**
 * The codes of UpdateError, the launcher's lastErrorCode, set where the failure was made:
 * UPDATE_NETWORK no connection, a cut or stalled transfer, a time limit; UPDATE_TLS a certificate or
 * handshake failure; UPDATE_SERVER an HTTP status or a manifest that is not one; UPDATE_VERIFICATION a
 * digest, size, signature or archive that does not match its manifest; UPDATE_DISK the file system
 * refused (no space, no permission, an I/O error); UPDATE_REFUSED the launcher will not (nothing to apply,
 * a release that failed here, a URL or size outside its limits); UPDATE_OTHER anything else (an app that
 * did not start, a failed update worker), and every failure of a launcher that sends no code.
 */
export declare const UpdateErrorCodes: Readonly<{
  NETWORK: 'UPDATE_NETWORK';
  TLS: 'UPDATE_TLS';
  SERVER: 'UPDATE_SERVER';
  VERIFICATION: 'UPDATE_VERIFICATION';
  DISK: 'UPDATE_DISK';
  REFUSED: 'UPDATE_REFUSED';
  OTHER: 'UPDATE_OTHER';
}>;
export type UpdateErrorCode = (typeof UpdateErrorCodes)[keyof typeof UpdateErrorCodes];

/**
 * The code of a launcher status (a status in state "error", a LauncherError's status): its lastErrorCode
 * when that is one of UpdateErrorCodes, else UPDATE_OTHER. The text is never read.
 */
export declare function updateErrorCode(status: LauncherStatus | null | undefined): UpdateErrorCode;

/** A status in state "error", as the 'error' event tells it; the message is its lastError. */
export declare class UpdateError extends Error {
  constructor(status: LauncherStatus);
  readonly code: UpdateErrorCode;
  readonly status: LauncherStatus;
}

export declare class LauncherError extends Error {
  readonly code: LauncherErrorCode;
  /** The launcher's refusal text, for code LAUNCHER_REFUSED. */
  readonly refusal?: string;
  /** The status that came with a refusal, when there was one. */
  readonly status?: LauncherStatus;
}

export interface LauncherClientOptions {
  /**
   * Where the three KESTRILO_LAUNCHER_* variables are read; defaults to process.env. Read from
   * process.env, they are removed from it, so that no process the app starts inherits the token;
   * launcherEnv() gives them to a child that is meant to have them.
   */
  env?: Record<string, string | undefined>;
  endpoint?: string;
  token?: string;
  expectedVersion?: string;
  /** Sent with the ready report and heartbeats; must lie inside the launcher's app root when set. */
  appPath?: string;
  requestTimeoutMs?: number;
  checkTimeoutMs?: number;
  applyTimeoutMs?: number;
  /**
   * How often the timer started by ready() sends a heartbeat, in whole milliseconds from 1 to
   * MAX_HEARTBEAT_INTERVAL_MS (one hour); 15 s by default. The ready report declares it to the launcher,
   * which takes three missed in a row as an app that stopped responding. Anything else throws a RangeError.
   */
  heartbeatIntervalMs?: number;
  pollIntervalMs?: number;
  /** While a download runs, watch() polls at least this often; 250 ms by default. */
  downloadPollIntervalMs?: number;
}

/** What checkNow() says about itself. */
export interface CheckOptions {
  /**
   * True for a check a person asked for ("Check for updates..." in a menu): it is offered a release
   * whatever its staged rollout. False (the default) for one the app makes on its own, at every start
   * say, which waits for this install's turn like the launcher's scheduled checks.
   */
  userInitiated?: boolean;
}

/**
 * Every status the client receives, from a poll or as the answer to any call (a refusal's included),
 * may raise the events from 'status' to 'rolled-back', before the call's promise settles; each fires
 * once per change, not on every poll. Add listeners before ready(): its answer may raise them.
 */
export interface LauncherClientEvents {
  /** The raw status, when it changed (heartbeat times aside). */
  status: [LauncherStatus];
  /** checkNow() was called, or the status says "checking". Its outcome follows. */
  checking: [];
  /**
   * The status says "available": a newer release; or "staged" with a latestVersion newer than the
   * pendingVersion (a newer release than the one waiting; applyOnRestart() brings it in its place);
   * also the outcome of a check that found one.
   */
  'update-available': [UpdateInfo];
  /** The outcome of a check that found nothing newer than the running version, or than the one staged. */
  'update-not-available': [UpdateInfo];
  /**
   * A release is downloading ("downloading") and more bytes arrived; and once as it ends ("verifying"
   * or "staged"), saying 100%, when the last event did not.
   */
  'download-progress': [DownloadProgress];
  /** The status newly says "staged" or names another pendingVersion: once per download. */
  'update-downloaded': [UpdateInfo];
  /**
   * The status says "error" (a check, a download or a start failed), or a check ended in it. Only
   * emitted when there is a listener, so that it never throws.
   */
  error: [UpdateError];
  /**
   * The status says updateRequired while the one before it did not: apply at once, e.g. with
   * restartAndApply(). Raised again when it newly says requiredReleaseFailed (the required release failed
   * to start here and no update will come: tell the user to get help), and when that clears while an
   * update is still required.
   */
  'update-required': [LauncherStatus];
  /** The running version came in by an update (updatedFrom); once per client. */
  updated: [UpdatedInfo];
  /** The launcher rolled a release back to the running version (rolledBackFrom); once per client. */
  'rolled-back': [RolledBackInfo];
  heartbeat: [LauncherStatus];
  'heartbeat-error': [LauncherError];
  'poll-error': [LauncherError];
}

/** The events a LauncherClient emits, by name. */
export type LauncherClientEvent = keyof LauncherClientEvents;
/** A listener of event `E`. */
export type LauncherClientListener<E extends LauncherClientEvent> = (...args: LauncherClientEvents[E]) => void;

/** The client; an event emitter (node's EventEmitter at run time) of LauncherClientEvents. */
export declare class LauncherClient {
  constructor(options?: LauncherClientOptions);
  on<E extends LauncherClientEvent>(event: E, listener: LauncherClientListener<E>): this;
  once<E extends LauncherClientEvent>(event: E, listener: LauncherClientListener<E>): this;
  off<E extends LauncherClientEvent>(event: E, listener: LauncherClientListener<E>): this;
  addListener<E extends LauncherClientEvent>(event: E, listener: LauncherClientListener<E>): this;
  prependListener<E extends LauncherClientEvent>(event: E, listener: LauncherClientListener<E>): this;
  prependOnceListener<E extends LauncherClientEvent>(event: E, listener: LauncherClientListener<E>): this;
  removeListener<E extends LauncherClientEvent>(event: E, listener: LauncherClientListener<E>): this;
  removeAllListeners(event?: LauncherClientEvent): this;
  emit<E extends LauncherClientEvent>(event: E, ...args: LauncherClientEvents[E]): boolean;
  listenerCount(event: LauncherClientEvent): number;
  listeners<E extends LauncherClientEvent>(event: E): LauncherClientListener<E>[];
  readonly endpoint: string;
  readonly token: string;
  readonly expectedVersion: string;
  /** True when the launcher started this process. */
  readonly launched: boolean;
  /** The endpoint, token and expected version under their variable names (those that are set). */
  launcherEnv(): Record<string, string>;
  /**
   * Reports the app ready, declaring its heartbeat interval (heartbeatIntervalMs, 15 s), and starts the
   * heartbeat timer that sends them.
   */
  ready(): Promise<LauncherStatus>;
  /** Sends one heartbeat now; the timer started by ready() sends them without it. */
  heartbeat(): Promise<LauncherStatus>;
  status(): Promise<LauncherStatus>;
  /**
   * Emits 'checking' as it asks; the answer brings the outcome event. An automatic check by default:
   * pass { userInitiated: true } for one a person asked for. A userInitiated that is not a boolean throws
   * a TypeError.
   */
  checkNow(options?: CheckOptions): Promise<LauncherStatus>;
  applyOnRestart(): Promise<LauncherStatus>;
  /**
   * Has the launcher follow the release channel `channel` (a name such as "beta": letters, digits, ".",
   * "_", "-", "+") from its next check on, kept across restarts. Refused (ErrorCodes.REFUSED) when the
   * launcher's environment sets KESTRILO_UPDATE_CHANNEL, or for a name that is not one. A version
   * installed from the channel left is not taken back: the next release newer than it is offered.
   */
  setChannel(channel: string): Promise<LauncherStatus>;
  /**
   * Resolves once the release is staged; about a quarter of a second later the launcher sends SIGTERM
   * to the app's process group, and SIGKILL 5 s after that.
   */
  restartAndApply(): Promise<LauncherStatus>;
  activate(): Promise<LauncherStatus>;
  /**
   * Polls the status every intervalMs (pollIntervalMs, 1 s; while a download runs, at least every
   * downloadPollIntervalMs, 250 ms) while anything listens to an event drawn from it: one timer for all
   * listeners, stopped when the last one goes. Does nothing outside a launched app.
   */
  watch(intervalMs?: number): void;
  /** Stops the polling of watch(); the listeners stay. */
  unwatch(): void;
  /** Stops the heartbeat and the polling and ends requests in flight. */
  close(): void;
}

/** The DownloadProgress record from byte counts, e.g. a status's downloadBytes and downloadTotal. */
export declare function progressOf(transferred: number, total: number, bytesPerSecond?: number): DownloadProgress;
