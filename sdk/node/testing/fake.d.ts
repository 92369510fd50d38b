// A stand-in for the launcher's socket, for an app's own tests.

/** A request line as the fake received it. */
export interface FakeRequest {
  token: string;
  command: string;
  payload: unknown;
}

/**
 * What the fake answers each request with: an answer line, null for no answer at all, or a function of
 * the request that returns one or a promise of one.
 */
export type FakeAnswer = string | null | ((request: FakeRequest) => string | null | Promise<string | null>);

export interface FakeLauncher {
  /** The socket's path, for the client's endpoint option. */
  endpoint: string;
  /** The request lines received, in order. */
  requests: FakeRequest[];
  close(): Promise<void>;
}

/** Listens on the Unix socket `endpoint` and answers every request with `answer`. */
export declare function fakeLauncher(endpoint: string, answer: FakeAnswer): Promise<FakeLauncher>;

/** The answer line that carries `status`: ok true unless told, with the refusal's text. */
export declare function answerWith(status: object, options?: { ok?: boolean; error?: string }): string;
