// tests/docs/openapi_live.mjs
// Starts the real tally on small fixture databases, sends requests that reach every status
// docs/openapi.yaml lists, and checks each live answer against the document: status, content
// type, headers, body schema, key order and the four-blank layout. A status the document lists
// but no request reaches, or an answer the document does not list, fails the test. Answers that
// belong to no route (redirects, not found) are checked against the components.responses entry
// that the overview names for them, whose description starts with its status.
//
// Usage: node openapi_live.mjs TALLY_BINARY SOURCE_DIR   (port 8080 must be free: run it in a
// private network namespace, as tests/docs/run-in-netns.sh does).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';

const [binary, sourceDir] = process.argv.slice(2).map((arg) => arg && path.resolve(arg));
assert.ok(binary && sourceDir, 'usage: openapi_live.mjs TALLY_BINARY SOURCE_DIR');

// The tools come from the repo's own node_modules (tests/docs/npm-deps.sh installs them).
const require = createRequire(path.join(sourceDir, 'package.json'));
const YAML = require('yaml');
const Ajv2020 = require('ajv/dist/2020').default;

const documentText = readFileSync(path.join(sourceDir, 'docs/openapi.yaml'), 'utf8');
const doc = YAML.parse(documentText);

// ---- The document ----------------------------------------------------------------------

function resolve(node) {
  while (node && node.$ref) {
    assert.ok(node.$ref.startsWith('#/'), `only local references: ${node.$ref}`);
    node = node.$ref
      .slice(2)
      .split('/')
      .map((part) => part.replace(/~1/g, '/').replace(/~0/g, '~'))
      .reduce((at, key) => at[key], doc);
    assert.ok(node !== undefined, 'dangling reference');
  }
  return node;
}

// Component schemas become $defs of each compiled schema, so that their references resolve.
function toDefs(node) {
  if (Array.isArray(node)) return node.map(toDefs);
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    out[key] =
      key === '$ref' && typeof value === 'string'
        ? value.replace('#/components/schemas/', '#/$defs/')
        : toDefs(value);
  }
  return out;
}
const ajv = new Ajv2020({ strict: true, allErrors: true });
ajv.addVocabulary(['example']);
ajv.addFormat('int64', {
  type: 'number',
  validate: (n) => Number.isInteger(n) && Math.abs(n) <= 2 ** 63,
});
const defs = toDefs(doc.components.schemas);
function validatorFor(schema) {
  return ajv.compile({ ...toDefs(schema), $defs: defs });
}

// The object keys in the order the document lists them, checked all the way down.
function checkKeyOrder(schema, value, where) {
  schema = resolve(schema);
  if (value === null) return;
  if (Array.isArray(value)) {
    for (const [i, item] of value.entries()) checkKeyOrder(schema.items, item, `${where}[${i}]`);
    return;
  }
  if (typeof value === 'object' && schema.properties) {
    assert.deepEqual(Object.keys(value), Object.keys(schema.properties), `key order at ${where}`);
    for (const [key, sub] of Object.entries(schema.properties))
      checkKeyOrder(sub, value[key], `${where}.${key}`);
  }
}

// Every (operation, status) the document lists, as "METHOD path status", and every answer
// that belongs to no route, as "components.responses.NAME".
const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const documented = new Set();
for (const [route, item] of Object.entries(doc.paths))
  for (const method of methods)
    if (item[method])
      for (const status of Object.keys(item[method].responses))
        documented.add(`${method.toUpperCase()} ${route} ${status}`);
const unrouted = ['PermanentRedirect', 'TemporaryRedirect', 'NotFound'];
for (const name of unrouted) documented.add(`components.responses.${name}`);

// ---- tally on a fixture ----------------------------------------------------------------

const scratch = mkdtempSync(path.join(tmpdir(), 'tally-openapi-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// A working directory whose ./database/data.db holds `sql` (no directory when sql is null).
function fixture(name, sql) {
  const dir = path.join(scratch, name);
  mkdirSync(dir);
  if (sql !== null) {
    mkdirSync(path.join(dir, 'database'));
    execFileSync('sqlite3', ['-bail', path.join(dir, 'database/data.db')], { input: sql });
  }
  return dir;
}
const shippedSchema = readFileSync(path.join(sourceDir, 'docs/schema.sql'), 'utf8');
const demoRows = readFileSync(path.join(sourceDir, 'docs/demo-data.sql'), 'utf8');

async function startTally(dir) {
  const child = spawn(binary, [], {
    cwd: dir,
    env: { ...process.env, TALLY_MODE: 'release' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stdout.resume();
  child.stderr.on('data', (chunk) => (err += chunk));
  const exited = new Promise((done) => child.on('exit', done));
  for (let tries = 0; ; ++tries) {
    if (child.exitCode !== null) assert.fail(`tally exited with ${child.exitCode}: ${err}`);
    if (await canConnect()) break;
    assert.ok(tries < 300, 'tally did not start listening within 30 s');
    await new Promise((done) => setTimeout(done, 100));
  }
  return {
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

function canConnect() {
  return new Promise((done) => {
    const socket = net.connect(8080, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.on('error', () => done(false));
  });
}

// ---- A raw HTTP exchange ----------------------------------------------------------------

// Sends `raw` and reads until tally closes the connection (every request asks it to, or is
// one that tally refuses and closes on).
function exchange(raw, { head = false } = {}) {
  return new Promise((done, fail) => {
    const socket = net.connect(8080, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(30000, () => socket.destroy(new Error('no answer within 30 s')));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', fail);
    socket.on('end', () => {
      try {
        done(parseAnswer(Buffer.concat(chunks), head));
      } catch (e) {
        fail(e);
      }
    });
    socket.write(raw);
  });
}

function parseAnswer(bytes, head) {
  const end = bytes.indexOf('\r\n\r\n');
  assert.ok(end >= 0, `no complete head in: ${bytes}`);
  const [statusLine, ...fieldLines] = bytes.subarray(0, end).toString('latin1').split('\r\n');
  const status = Number(/^HTTP\/1\.[01] (\d{3}) /.exec(statusLine)?.[1]);
  assert.ok(status, `status line: ${statusLine}`);
  const headers = new Map();
  for (const line of fieldLines) {
    const colon = line.indexOf(':');
    headers.set(line.slice(0, colon).toLowerCase(), line.slice(colon + 1).trim());
  }
  let body = bytes.subarray(end + 4);
  if (!head && headers.get('transfer-encoding') === 'chunked') {
    const parts = [];
    for (let at = 0; ; ) {
      const lineEnd = body.indexOf('\r\n', at);
      const size = parseInt(body.subarray(at, lineEnd).toString(), 16);
      if (size === 0) break;
      parts.push(body.subarray(lineEnd + 2, lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
    }
    body = Buffer.concat(parts);
  } else if (headers.has('content-length')) {
    assert.equal(body.length, head ? 0 : Number(headers.get('content-length')), 'body length');
  }
  return { status, headers, body: body.toString('utf8') };
}

const post = (route, body) =>
  `POST ${route} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n` +
  `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const get = (target, extra = '') =>
  `GET ${target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n${extra}\r\n`;

// ---- Checking one answer against the document ------------------------------------------

const reached = new Set();

// `operation` is "METHOD /path" as in the document; `answer` the live answer. With
// `sameAsExample`, the body must also equal the document's example for that answer.
function checkAnswer(operation, answer, options = {}) {
  const [method, route] = operation.split(' ');
  const op = doc.paths[route]?.[method.toLowerCase()];
  assert.ok(op, `the document has no operation ${operation}`);
  const key = `${operation} ${answer.status}`;
  const documentedAnswer = op.responses[String(answer.status)];
  assert.ok(documentedAnswer, `${key} is not in the document; body: ${answer.body}`);
  reached.add(key);
  checkResponse(key, resolve(documentedAnswer), answer, options);
}

// An answer that belongs to no route, against components.responses.NAME: its description
// starts with the status in backquotes, as in "`404`: no route has this method and path."
function checkUnrouted(name, answer, options = {}) {
  const key = `components.responses.${name}`;
  const response = doc.components.responses[name];
  assert.ok(response, `the document has no ${key}`);
  const status = Number(/^`(\d{3})`/.exec(response.description)?.[1]);
  assert.ok(status, `${key}: the description does not start with the status`);
  assert.equal(answer.status, status, `${key}; body: ${answer.body}`);
  reached.add(key);
  checkResponse(key, response, answer, options);
}

function checkResponse(key, response, answer, { sameAsExample = false, head = false } = {}) {

  for (const [name, header] of Object.entries(response.headers ?? {})) {
    const declared = resolve(header);
    const value = answer.headers.get(name.toLowerCase());
    if (value === undefined) {
      assert.ok(!declared.required, `${key}: header ${name} missing`);
      continue;
    }
    const validate = validatorFor(declared.schema);
    assert.ok(validate(value), `${key}: header ${name}: ${value}: ${ajv.errorsText(validate.errors)}`);
  }

  const refusal = answer.headers.get('connection') === 'close' && answer.status >= 400;
  if (!refusal) assert.ok(answer.headers.has('date'), `${key}: no Date header`);

  if (!response.content) {
    assert.equal(answer.body, '', `${key}: the document gives no body`);
    assert.ok(!answer.headers.has('content-type'), `${key}: content type without a body`);
    if (answer.status === 304) {
      assert.ok(!answer.headers.has('content-length'), `${key}: Content-Length on a 304`);
      assert.ok(!answer.headers.has('transfer-encoding'), `${key}: Transfer-Encoding on a 304`);
    }
    return;
  }
  const mediaTypes = Object.keys(response.content);
  assert.equal(mediaTypes.length, 1, `${key}: one media type per answer`);
  assert.equal(answer.headers.get('content-type'), mediaTypes[0], `${key}: content type`);
  if (head) {
    assert.equal(answer.body, '', `${key}: HEAD answered with a body`);
    return;
  }
  const media = response.content[mediaTypes[0]];
  const json = mediaTypes[0].startsWith('application/json');
  const value = json ? JSON.parse(answer.body) : answer.body;
  const validate = validatorFor(media.schema);
  assert.ok(validate(value), `${key}: ${ajv.errorsText(validate.errors)}\n${answer.body}`);
  if (json) {
    checkKeyOrder(media.schema, value, key);
    assert.equal(answer.body, JSON.stringify(value, null, 4), `${key}: four-blank layout`);
  }
  if (sameAsExample) assert.deepEqual(value, media.example, `${key}: differs from the example`);
}

// ---- The requests ----------------------------------------------------------------------

describe('demo database', () => {
  let tally;
  before(async () => (tally = await startTally(fixture('demo', shippedSchema + demoRows))));
  after(() => tally.stop());

  test('POST /login', async () => {
    const ok = await exchange(post('/login', '{"name": "alice", "password": "wonderland"}'));
    assert.equal(ok.status, 200);
    checkAnswer('POST /login', ok, { sameAsExample: true });

    const wrong = await exchange(post('/login', '{"name": "alice", "password": "Wonderland"}'));
    assert.equal(wrong.status, 404);
    checkAnswer('POST /login', wrong, { sameAsExample: true });
    const unknown = await exchange(post('/login', '{"name": "zoe", "password": "x"}'));
    assert.equal(unknown.status, 404);
    checkAnswer('POST /login', unknown);

    const mistyped = await exchange(post('/login', '{"name": 5, "password": "pw"}'));
    assert.equal(mistyped.status, 406);
    checkAnswer('POST /login', mistyped, { sameAsExample: true });
    for (const body of ['', 'name=alice', '{"name": "alice"', '[{"name": "alice"}]']) {
      const refused = await exchange(post('/login', body));
      assert.equal(refused.status, 406, body);
      checkAnswer('POST /login', refused);
    }
    // A first value longer than 1 MiB is refused before any member is stored.
    const long = await exchange(post('/login', `{"password": "pw", "name": "${'a'.repeat(1 << 20)}"}`));
    assert.equal(long.status, 406);
    checkAnswer('POST /login', long);
    assert.deepEqual(JSON.parse(long.body), { name: '', password: '' });
  });

  test('GET /getTasks', async () => {
    const list = await exchange(get('/getTasks'));
    assert.equal(list.status, 200);
    checkAnswer('GET /getTasks', list);
    assert.equal(JSON.parse(list.body).tasks.length, 10);
    assert.deepEqual(JSON.parse(list.body).tasks.slice(0, 2), resolveExample('GET', '/getTasks', 200).tasks);
  });

  test('POST /completeTask', async () => {
    const report = '{"uid": "1", "tid": "2", "time": "2026-12-20T10:00:00Z", "pointsGained": 10}';
    const stored = await exchange(post('/completeTask', report));
    assert.equal(stored.status, 200);
    checkAnswer('POST /completeTask', stored, { sameAsExample: true });
    const partial = await exchange(post('/completeTask', '{"pointsGained": 3}'));
    assert.equal(partial.status, 200);
    checkAnswer('POST /completeTask', partial);

    const mistyped = report.replace('"pointsGained": 10', '"pointsGained": "10"');
    const refused = await exchange(post('/completeTask', mistyped));
    assert.equal(refused.status, 406);
    checkAnswer('POST /completeTask', refused, { sameAsExample: true });
  });

  test('trailing-slash redirects', async () => {
    const permanent = await exchange(get('/getTasks/', 'X-Forwarded-Prefix: /api\r\n'));
    assert.equal(permanent.status, 301);
    assert.equal(permanent.headers.get('location'), '/api/getTasks');
    checkUnrouted('PermanentRedirect', permanent, { sameAsExample: true });
    const withQuery = await exchange(get('/getTasks/?page=2'));
    assert.equal(withQuery.headers.get('location'), '/getTasks?page=2');
    checkUnrouted('PermanentRedirect', withQuery);

    const login = await exchange(post('/login/', '{}'));
    assert.equal(login.status, 307);
    assert.equal(login.headers.get('location'), '/login');
    checkUnrouted('TemporaryRedirect', login);
    const complete = await exchange(
      post('/completeTask/', '{}').replace('\r\n', '\r\nX-Forwarded-Prefix: /api\r\n'));
    assert.equal(complete.status, 307);
    assert.equal(complete.headers.get('location'), '/api/completeTask');
    checkUnrouted('TemporaryRedirect', complete);
  });

  test('not found', async () => {
    const cases = [
      get('/nope'),
      get('/login'),
      get('/GetTasks'),
      post('/getTasks', ''),
      post('/nope', '{}'),
      post('/completeTask', '{}').replace(/^POST/, 'PUT'),
    ];
    for (const raw of cases) checkUnrouted('NotFound', await exchange(raw), { sameAsExample: true });
    const head = await exchange(get('/getTasks').replace(/^GET/, 'HEAD'), { head: true });
    checkUnrouted('NotFound', head, { head: true });
  });

  test('refusals of the HTTP server, on every operation that lists them', async () => {
    // A head over 1 MiB and the 4 KiB read beyond it.
    const bigField = `X-Filler: ${'a'.repeat(1100 * 1024)}\r\n`;
    const refusals = {
      400: (m, p) => `${m} ${p} HTTP/1.1\r\nContent-Length: 0\r\n\r\n`,
      431: (m, p) => `${m} ${p} HTTP/1.1\r\nHost: localhost\r\n${bigField}\r\n`,
      501: (m, p) => `${m} ${p} HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n`,
      505: (m, p) => `${m} ${p} HTTP/2.0\r\nHost: localhost\r\n\r\n`,
    };
    for (const key of documented) {
      const [method, route, status] = key.split(' ');
      if (!refusals[status]) continue;
      const answer = await exchange(refusals[status](method, route));
      assert.equal(answer.status, Number(status), key);
      checkAnswer(`${method} ${route}`, answer, { sameAsExample: status !== '400' });
      if (status === '400') assert.equal(answer.body, '400 Bad Request: missing required Host header');
    }
    // A path without a route is refused the same way: the HTTP server refuses before routing.
    for (const [status, request] of Object.entries(refusals)) {
      const answer = await exchange(request('GET', '/nope'));
      assert.equal(answer.status, Number(status), `GET /nope ${status}`);
      const listing = Object.values(doc.paths)
        .flatMap((item) => Object.values(item))
        .find((op) => op.responses?.[status]);
      checkResponse(`GET /nope ${status}`, resolve(listing.responses[status]), answer, {
        sameAsExample: status !== '400',
      });
    }
  });
});

function resolveExample(method, route, status) {
  const response = resolve(doc.paths[route][method.toLowerCase()].responses[String(status)]);
  return Object.values(response.content)[0].example;
}

describe('unreadable rows, no users table, no history table', () => {
  let tally;
  before(async () => {
    tally = await startTally(
      fixture(
        'unreadable',
        `CREATE TABLE activities (tid TEXT, name TEXT, points INTEGER);
         INSERT INTO activities VALUES ('1', 'read a chapter', 5), ('2', NULL, 10);`,
      ),
    );
  });
  after(() => tally.stop());

  test('answers', async () => {
    const list = await exchange(get('/getTasks'));
    assert.equal(list.status, 404);
    checkAnswer('GET /getTasks', list, { sameAsExample: true });

    const login = await exchange(post('/login', '{"name": "alice", "password": "wonderland"}'));
    assert.equal(login.status, 500);
    checkAnswer('POST /login', login);

    const report = await exchange(post('/completeTask', '{"uid": "1", "tid": "2"}'));
    assert.equal(report.status, 304);
    checkAnswer('POST /completeTask', report);
  });
});

describe('empty tables', () => {
  let tally;
  before(async () => (tally = await startTally(fixture('empty', shippedSchema))));
  after(() => tally.stop());

  test('answers', async () => {
    const list = await exchange(get('/getTasks'));
    assert.equal(list.status, 200);
    assert.equal(list.body, '{\n    "tasks": null\n}');
    checkAnswer('GET /getTasks', list);
    // A row whose first column is NULL: the bare list is null.
    execFileSync('sqlite3', [path.join(scratch, 'empty/database/data.db')], {
      input:
        'DROP TABLE activities; CREATE TABLE activities (tid TEXT, name TEXT, points INTEGER);' +
        "INSERT INTO activities VALUES (NULL, 'x', 1);",
    });
    const nothing = await exchange(get('/getTasks'));
    assert.equal(nothing.status, 404);
    assert.equal(nothing.body, 'null');
    checkAnswer('GET /getTasks', nothing);
  });
});

describe('no database directory', () => {
  let tally;
  before(async () => (tally = await startTally(fixture('missing', null))));
  after(() => tally.stop());

  test('answers', async () => {
    const list = await exchange(get('/getTasks'));
    assert.equal(list.status, 500);
    checkAnswer('GET /getTasks', list);
    const report = await exchange(post('/completeTask', '{}'));
    assert.equal(report.status, 304);
    checkAnswer('POST /completeTask', report);
  });
});

describe('the document', () => {
  test('every status it lists was reached', () => {
    const missed = [...documented].filter((key) => !reached.has(key));
    assert.deepEqual(missed, [], 'documented but never answered');
  });
});
