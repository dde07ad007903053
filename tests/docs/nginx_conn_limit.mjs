// tests/docs/nginx_conn_limit.mjs
// nginx's limit on requests at once per client address, as deploy/nginx-tally.conf sets it.
// LIMIT + 1 requests from ADDRESS start together. Each sends its head and then holds its body
// open, sending a chunk of one space every 2 s so that nginx's timeout between two reads of a
// body never ends it; nginx counts it meanwhile and passes nothing to tally. Exactly one of them
// must be answered 429, in whatever order nginx took them, and so must a further request from
// ADDRESS while the others are held; a request from OTHER is served. Then the held bodies end
// with a completion, which tally must store (200) for each of the LIMIT that were let through,
// and ADDRESS is served again.
//
// Usage: node nginx_conn_limit.mjs CA_FILE HOST PORT LIMIT ADDRESS OTHER
// (nginx listens on 127.0.0.1:PORT with a certificate for HOST that CA_FILE signed.)
import { readFileSync } from 'node:fs';
import tls from 'node:tls';

const [caFile, host, port, limitArg, address, other] = process.argv.slice(2);
const limit = Number(limitArg);
if (!other || !(limit > 0)) {
  console.error('usage: nginx_conn_limit.mjs CA_FILE HOST PORT LIMIT ADDRESS OTHER');
  process.exit(2);
}
const ca = readFileSync(caFile);
const completion = '{"uid": "1", "tid": "2", "time": "2027-01-02T10:00:00Z", "pointsGained": 10}';

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}
// Nothing here may take long; a step that hangs fails the test rather than ctest's timeout.
setTimeout(() => fail('the connection limit check took more than 90 s'), 90_000).unref();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// open(FROM, HEAD): a connection from address FROM that has sent HEAD. Its `answered` promise
// resolves with the status of the answer, or with null when nginx closes without one.
function open(from, head) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({
      host: '127.0.0.1',
      port: Number(port),
      servername: host,
      ca,
      localAddress: from,
      ALPNProtocols: ['http/1.1'],
    });
    const request = { socket, status: null, error: null };
    let received = '';
    request.answered = new Promise((done) => {
      socket.on('data', (data) => {
        received += data;
        const status = /^HTTP\/1\.1 (\d{3}) /.exec(received);
        if (status && request.status === null) {
          request.status = Number(status[1]);
          done(request.status);
        }
      });
      socket.on('close', () => done(request.status));
    });
    socket.on('error', (error) => {
      request.error = error.message;
    });
    socket.once('secureConnect', () => {
      socket.write(head);
      resolve(request);
    });
    socket.once('error', reject);
  });
}

const head = (method, path, extra = '') =>
  `${method} /api/${path} HTTP/1.1\r\nHost: ${host}:${port}\r\n${extra}Connection: close\r\n\r\n`;
const probe = async (from) => (await open(from, head('GET', 'getTasks'))).answered;
// counts([429, 200, 200]) = "2 200, 1 429": statuses and how often each came.
const counts = (statuses) =>
  [...new Set(statuses)]
    .sort()
    .map((status) => `${statuses.filter((s) => s === status).length} ${status}`)
    .join(', ');

const holders = await Promise.all(
  Array.from({ length: limit + 1 }, () =>
    open(address, head('POST', 'completeTask', 'Transfer-Encoding: chunked\r\n')),
  ),
);
const trickle = setInterval(() => {
  for (const holder of holders) {
    if (holder.status === null && !holder.socket.destroyed) holder.socket.write('1\r\n \r\n');
  }
}, 2000);

// The one refused is answered at once; a moment more shows that no other one is.
await Promise.race([Promise.any(holders.map((holder) => holder.answered)), sleep(30_000)]);
await sleep(500);
const early = holders.filter((holder) => holder.status !== null || holder.socket.destroyed);
if (early.length !== 1 || early[0].status !== 429) {
  fail(
    `${limit + 1} requests at once from ${address}: ${early.length} answered while held ` +
      `(${counts(early.map((holder) => holder.status))})`,
  );
}
let status = await probe(address);
if (status !== 429) fail(`a request from ${address} while ${limit} of it are held: ${status}`);
status = await probe(other);
if (status !== 200) fail(`another address while ${address} is at its limit: ${status}`);

clearInterval(trickle);
const body = Buffer.from(completion);
const last = `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`;
for (const holder of holders) {
  if (holder.status === null) holder.socket.write(last);
}
const statuses = await Promise.all(holders.map((holder) => holder.answered));
const got = counts(statuses);
const want = counts([429, ...Array(limit).fill(200)]);
if (got !== want) {
  const errors = holders.map((holder) => holder.error).filter(Boolean);
  fail(`the ${limit + 1} requests started at once: ${got}, not ${want} ${errors.join('; ')}`);
}
status = await probe(address);
if (status !== 200) fail(`${address} after its requests ended: ${status}`);
