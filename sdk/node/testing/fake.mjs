// A stand-in for the launcher's socket, for what the real launcher cannot be
// made to say on cue: a malformed or missing answer, a status it does not
// reach in a test. It answers every request line with `answer`: a line,
// null for no answer at all, or a function of the request that returns one
// or a promise of one. The request lines are recorded in order.
import net from 'node:net';

export async function fakeLauncher(endpoint, answer) {
  const requests = [];
  const server = net.createServer((conn) => {
    let got = '';
    conn.on('data', async (d) => {
      got += d;
      if (!got.includes('\n')) return;
      const request = JSON.parse(got);
      requests.push(request);
      const line = await (typeof answer === 'function' ? answer(request) : answer);
      if (line !== null && !conn.destroyed) conn.end(line);
    });
    conn.on('error', () => {});
  });
  await new Promise((r) => server.listen(endpoint, r));
  return { endpoint, requests, close: () => new Promise((r) => server.close(r)) };
}

// The answer line that carries `status`.
export function answerWith(status, { ok = true, error = '' } = {}) {
  return JSON.stringify({ ok, status, error }) + '\n';
}
