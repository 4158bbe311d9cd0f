// A stand-in for an outside service on loopback HTTPS for the end-to-end
// flows: a throwaway self-signed certificate (made with openssl) that the
// command layer is told to trust through TLW_TEST_CA_FILE, canned answers per
// "METHOD /path", and every request kept.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

/**
 * Starts the fake in dir. routes maps "POST /v1/prices" to a function of the
 * request ({ method, path, query, body, auth }) answering { status, body } or
 * a promise of it. Answers { base, caFile, seen, close }.
 */
export async function startFake(dir, routes) {
  const key = join(dir, 'fake-key.pem');
  const cert = join(dir, 'fake-cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  const seen = [];
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      const url = new URL(req.url, 'https://127.0.0.1');
      const r = { method: req.method, path: url.pathname, query: url.search, body, auth: req.headers.authorization ?? '' };
      seen.push(r);
      const route = routes[`${req.method} ${url.pathname}`];
      const answer = route ? await route(r) : { status: 404, body: { error: { message: 'No such route' } } };
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      res.writeHead(answer.status ?? 200, { 'Content-Type': typeof answer.body === 'string' ? 'text/plain' : 'application/json' });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}`;
  return { base, caFile: cert, seen, close: () => server.close() };
}
