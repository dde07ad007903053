// bench/node-pg/server.js
// The three routes as a Node.js developer would serve them on PostgreSQL: one process per core
// (node:cluster, the primary handing out connections), node:http with keep-alive, and
// node-postgres's Pool in each process. It runs tally's statements and answers with tally's
// bytes (status, content type, indented JSON), so that the benchmark compares like with like.
//
// Settings (environment):
//   PGHOST, PGPORT, PGUSER, PGDATABASE, ...  the server, read by node-postgres as libpq would
//   PORT=n          the port on 127.0.0.1 (8080)
//   WORKERS=n       processes serving HTTP (os.availableParallelism())
//   POOL_MAX=n      PostgreSQL connections per process (8): a process is one thread, so a few
//                   queries in flight keep it busy; WORKERS x POOL_MAX is what the server sees
//
// Where tally's decoder differs from JSON.parse on bodies no client sends (bytes after the first
// value, 5.0 or 1e2 as an integer, integers beyond 2^53, a duplicate key's wrong-typed last value),
// this server follows JSON.parse. The trailing-slash redirects are not served.
'use strict';

const cluster = require('node:cluster');
const http = require('node:http');
const os = require('node:os');

const port = Number(process.env.PORT || 8080);
const workers = Number(process.env.WORKERS || os.availableParallelism?.() || os.cpus().length);
const poolMax = Number(process.env.POOL_MAX || 8);
const maxBodyBytes = 1 << 20;

// The statements of src/handlers/queries.h, with PostgreSQL's placeholders.
const kLookupUser = 'SELECT * FROM users WHERE name=$1';
const kListTasks = 'SELECT * FROM activities';
const kInsertHistory =
  'INSERT INTO history (uid, taskid, time, pointsGained) VALUES ($1, $2, $3, $4)';

if (cluster.isPrimary) {
  let stopping = false;
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', (worker, code, signal) => {
    if (stopping) {
      if (Object.keys(cluster.workers).length === 0) process.exit(0);
      return;
    }
    console.error(`worker ${worker.process.pid} ended (${signal || code}); starting another`);
    cluster.fork();
  });
  const stop = () => {
    stopping = true;
    for (const worker of Object.values(cluster.workers)) worker.process.kill('SIGTERM');
    if (Object.keys(cluster.workers).length === 0) process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  console.log(`listening on 127.0.0.1:${port}: ${workers} processes, ` +
              `${poolMax} PostgreSQL connections each`);
} else {
  serve();
}

function serve() {
  const { Pool, types } = require('pg');
  // bigint comes back as text; the routes' integers are 64-bit.
  types.setTypeParser(types.builtins.INT8, (text) => BigInt(text));
  const pool = new Pool({ max: poolMax, idleTimeoutMillis: 60000 });
  // An idle connection that breaks is dropped by the pool; nothing else is to be done here.
  pool.on('error', () => {});

  const server = http.createServer((req, res) => {
    const route = `${req.method} ${pathOf(req.url)}`;
    if (route === 'GET /getTasks') {
      req.resume();
      getTasks(pool, res);
    } else if (route === 'POST /login') {
      readBody(req, res, (body) => login(pool, res, body));
    } else if (route === 'POST /completeTask') {
      readBody(req, res, (body) => completeTask(pool, res, body));
    } else {
      req.resume();
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end(req.method === 'HEAD' ? undefined : '404 page not found');
    }
  });
  server.keepAliveTimeout = 600000;
  server.headersTimeout = 0;
  server.requestTimeout = 0;
  server.listen(port, '127.0.0.1');
}

// The percent-decoded path without the query; a malformed escape keeps the raw path.
function pathOf(url) {
  const q = url.indexOf('?');
  const raw = q < 0 ? url : url.slice(0, q);
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

function readBody(req, res, then) {
  const chunks = [];
  let size = 0;
  let tooLong = false;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > maxBodyBytes) tooLong = true;
    else chunks.push(chunk);
  });
  req.on('end', () => then(tooLong ? undefined : Buffer.concat(chunks).toString('utf8')));
  req.on('error', () => res.destroy());
}

// ---- Requests ---------------------------------------------------------------------------------
// Each record is a list of [key, kind] in the order of its JSON members; kind 't' is text, 'i' a
// 64-bit integer. decode() fills a fresh record and says whether the body decoded.
const loginInput = [['name', 't'], ['password', 't']];
const historyData = [['uid', 't'], ['tid', 't'], ['time', 't'], ['pointsGained', 'i']];

function emptyRecord(fields) {
  const record = {};
  for (const [key, kind] of fields) record[key] = kind === 't' ? '' : 0n;
  return record;
}

function decode(text, fields, record) {
  if (text === undefined) return false;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return false;
  }
  if (value === null) return true;
  if (typeof value !== 'object' || Array.isArray(value)) return false;
  let ok = true;
  for (const member of Object.keys(value)) {
    const field = fields.find(([key]) => key === member) ||
                  fields.find(([key]) => key.toLowerCase() === member.toLowerCase());
    if (!field) continue;
    const [key, kind] = field;
    const v = value[member];
    if (v === null) continue;
    if (kind === 't' && typeof v === 'string') record[key] = wellFormed(v);
    else if (kind === 'i' && Number.isSafeInteger(v)) record[key] = BigInt(v);
    else ok = false;
  }
  return ok;
}

// A lone surrogate escape stands for U+FFFD, as in tally.
function wellFormed(s) {
  return s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g,
                   '\ufffd');
}

// ---- Routes -----------------------------------------------------------------------------------
function getTasks(pool, res) {
  pool.query({ text: kListTasks, rowMode: 'array' }).then((result) => {
    const tasks = [];
    for (const row of result.rows) {
      const task = taskOf(row);
      if (!task) return send(res, 404, list(tasks.length ? tasks : null, 0));
      tasks.push(task);
    }
    send(res, 200, `{\n    "tasks": ${list(tasks.length ? tasks : null, 1)}\n}`);
  }, () => failed(res));
}

// A row of exactly (tid, name, points) with no NULL, else null.
function taskOf(row) {
  if (row.length !== 3) return null;
  const [tid, name, points] = row;
  if (typeof tid !== 'string' || typeof name !== 'string' || typeof points !== 'bigint') {
    return null;
  }
  return [['tid', tid], ['name', name], ['points', points]];
}

function login(pool, res, body) {
  const input = emptyRecord(loginInput);
  if (!decode(body, loginInput, input)) return send(res, 406, object(input, 0));
  pool.query({ text: kLookupUser, values: [input.name], rowMode: 'array' }).then((result) => {
    // users is (name, password, uid, role), read by position.
    const row = result.rows[0];
    const [name, password, uid, role] = row || [];
    if (!row || row.length !== 4 || ![name, password, uid, role].every(isText) ||
        password !== input.password) {
      return send(res, 404, object(input, 0));
    }
    send(res, 200, object({ uid, name, password, role }, 0));
  }, (error) => {
    // A statement that could not be run at all (no connection, no such table or grant) is a
    // failure of the service, as in tally; a lookup that the server ran and refused finds nobody.
    const sqlstate = /^[0-9A-Z]{5}$/.test(error.code || '') ? error.code : '';
    if (!sqlstate || /^(08|42|53|57)/.test(sqlstate)) failed(res);
    else send(res, 404, object(input, 0));
  });
}

function completeTask(pool, res, body) {
  const input = emptyRecord(historyData);
  if (!decode(body, historyData, input)) return send(res, 406, object(input, 0));
  pool.query(kInsertHistory, [input.uid, input.tid, input.time, input.pointsGained.toString()])
    .then(() => send(res, 200, object(input, 0)), () => send(res, 304));
}

function isText(v) {
  return typeof v === 'string';
}

// ---- Answers ----------------------------------------------------------------------------------
function send(res, status, json) {
  if (status === 304) {
    res.writeHead(304);
    return res.end();
  }
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(json);
}

function failed(res) {
  res.writeHead(500, { 'Content-Length': '0' });
  res.end();
}

// Indented by four blanks per level, members in record order, as tally writes them.
function object(record, depth) {
  const pad = '    '.repeat(depth + 1);
  const members = (Array.isArray(record) ? record : Object.entries(record))
    .map(([key, v]) => `${pad}${quote(key)}: ${typeof v === 'bigint' ? v.toString() : quote(v)}`);
  return members.length ? `{\n${members.join(',\n')}\n${'    '.repeat(depth)}}` : '{}';
}

function list(items, depth) {
  if (items === null) return 'null';
  if (items.length === 0) return '[]';
  const pad = '    '.repeat(depth + 1);
  return `[\n${items.map((item) => pad + object(item, depth + 1)).join(',\n')}\n` +
         `${'    '.repeat(depth)}]`;
}

const escapes = { '"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t' };
function quote(s) {
  return '"' + s.replace(/["\\\u0000-\u001f<>&\u2028\u2029]/g, (c) => escapes[c] ||
    '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '"';
}
