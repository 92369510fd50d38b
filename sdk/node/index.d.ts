import { EventEmitter } from 'node:events';

export const ENV_ENDPOINT: 'KESTRILO_LAUNCHER_IPC_ENDPOINT';
export const ENV_TOKEN: 'KESTRILO_LAUNCHER_IPC_TOKEN';
export const ENV_EXPECTED_VERSION: 'KESTRILO_LAUNCHER_EXPECTED_VERSION';

/** The launcher's snapshot, as every answer carries it. */
export interface LauncherStatus {
  state: 'idle' | 'launching' | 'available' | 'downloading' | 'staged' | 'error' | string;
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
  launcherVersion?: string;
  downloadBytes?: number;
  downloadTotal?: number;
  /**
   * The share of installs (1 to 100) that scheduled checks offer the release the last check saw,
   * when its manifest set one. A check the app asks for (checkNow) is offered the release anyway.
   */
  rolloutPercent?: number;
  /** The oldest version the release's publisher still lets run, when its manifest names one. */
  minimumVersion?: string;
  /** True when the running version is older than minimumVersion and must update now; else absent. */
  updateRequired?: boolean;
}

export interface DownloadProgress {
  bytesPerSecond: number;
  /** 0 to 100; 0 while the total is unknown. */
  percent: number;
  transferred: number;
  total: number;
}

export declare const ErrorCodes: Readonly<{
  NOT_CONFIGURED: 'LAUNCHER_NOT_CONFIGURED';
  UNREACHABLE: 'LAUNCHER_UNREACHABLE';
  TIMEOUT: 'LAUNCHER_TIMEOUT';
  REFUSED: 'LAUNCHER_REFUSED';
  BAD_ANSWER: 'LAUNCHER_BAD_ANSWER';
  CLOSED: 'LAUNCHER_CLIENT_CLOSED';
}>;
export type LauncherErrorCode = (typeof ErrorCodes)[keyof typeof ErrorCodes];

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
  heartbeatIntervalMs?: number;
  pollIntervalMs?: number;
}

export interface LauncherClientEvents {
  status: [LauncherStatus];
  /**
   * A status the client received (any answer, a poll included) says updateRequired while the one
   * before it did not; once per change. Apply at once, e.g. with restartAndApply().
   */
  'update-required': [LauncherStatus];
  'download-progress': [DownloadProgress];
  heartbeat: [LauncherStatus];
  'heartbeat-error': [LauncherError];
  'poll-error': [LauncherError];
}

export declare class LauncherClient extends EventEmitter<LauncherClientEvents> {
  constructor(options?: LauncherClientOptions);
  readonly endpoint: string;
  readonly token: string;
  readonly expectedVersion: string;
  /** True when the launcher started this process. */
  readonly launched: boolean;
  /** The endpoint, token and expected version under their variable names (those that are set). */
  launcherEnv(): Record<string, string>;
  ready(): Promise<LauncherStatus>;
  heartbeat(): Promise<LauncherStatus>;
  status(): Promise<LauncherStatus>;
  checkNow(): Promise<LauncherStatus>;
  applyOnRestart(): Promise<LauncherStatus>;
  restartAndApply(): Promise<LauncherStatus>;
  activate(): Promise<LauncherStatus>;
  watch(intervalMs?: number): void;
  unwatch(): void;
  close(): void;
}

export declare function progressOf(transferred: number, total: number, bytesPerSecond?: number): DownloadProgress;
