// tests/docs/api_page.mjs
// Opens the built API page (scripts/build-api-page.sh) in headless Chromium with no network and
// checks what a reader sees once its scripts have run: the front page lists every operation of
// docs/openapi.yaml and is not stuck at "Loading", and every operation is drawn with its
// summary and its curl example. A screenshot of the page's top stays in SHOT_DIR for a person
// to look at.
//
// Usage: node api_page.mjs PAGE_HTML SOURCE_DIR SHOT_DIR   (CHROMIUM names the browser;
// CHROMIUM_NO_SANDBOX=1 when running as root, where Chromium's sandbox cannot start.)
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { pathToFileURL } from 'node:url';

const [page, sourceDir, shotDir] = process.argv.slice(2).map((arg) => arg && path.resolve(arg));
assert.ok(page && sourceDir && shotDir, 'usage: api_page.mjs PAGE_HTML SOURCE_DIR SHOT_DIR');
const chromium = process.env.CHROMIUM || 'chromium';

const require = createRequire(path.join(sourceDir, 'package.json'));
const YAML = require('yaml');
const doc = YAML.parse(readFileSync(path.join(sourceDir, 'docs/openapi.yaml'), 'utf8'));
const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const operations = Object.entries(doc.paths).flatMap(([route, item]) =>
  methods.filter((m) => item[m]).map((m) => ({ method: m, route, ...item[m] })),
);

// Chromium's profile and its other files go to a scratch folder.
const scratch = mkdtempSync(path.join(tmpdir(), 'tally-api-page-'));
after(() => rmSync(scratch, { recursive: true, force: true }));
let runs = 0;

// Runs Chromium on `url` with `args`, letting the page's scripts run for up to 10 s of virtual
// time, and returns its standard output.
function browse(url, args) {
  const profile = path.join(scratch, `profile-${++runs}`);
  const flags = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--window-size=1280,1000', '--virtual-time-budget=10000',
    ...(process.env.CHROMIUM_NO_SANDBOX === '1' ? ['--no-sandbox'] : []),
    ...args, url,
  ];
  return new Promise((done, fail) => {
    execFile(chromium, flags, { env: { ...process.env, HOME: scratch }, timeout: 120000,
                                maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`${chromium} ${args.join(' ')}: ${error.message}\n${stderr}`));
      else done(stdout);
    });
  });
}

const decode = (html) =>
  html.replace(/&(quot|amp|lt|gt|#39|#x27|nbsp);/g, (_, e) =>
    ({ quot: '"', amp: '&', lt: '<', gt: '>', '#39': "'", '#x27': "'", nbsp: ' ' })[e]);
// What the page shows: its DOM without scripts, styles and tags.
const visibleText = (dom) =>
  decode(dom.replace(/<(script|style)\b[^]*?<\/\1>/gi, '').replace(/<[^>]*>/g, ' '));
// Syntax highlighting splits code into many elements: compare code without any white space.
const squeeze = (text) => text.replace(/\s+/g, '');

async function shoot(url, name) {
  const file = path.join(shotDir, name);
  await browse(url, [`--screenshot=${file}`]);
  assert.ok(statSync(file).size > 10000, `${file}: an empty screenshot`);
}

const front = pathToFileURL(page).href;
const frontDom = await browse(front, ['--dump-dom']);
const frontText = visibleText(frontDom);

test('the front page lists every operation, its scripts having run offline', async () => {
  assert.ok(!/Loading/.test(frontText), `the page is still loading:\n${frontText.slice(0, 500)}`);
  for (const op of operations)
    assert.ok(frontText.includes(op.summary), `"${op.summary}" is not on the front page`);
  assert.ok(frontText.includes(doc.info.title), 'no title');
  await shoot(front, 'api-front.png');
});

test('each operation shows its summary and its curl example', () => {
  // The page is one long document: every operation is drawn on it, its samples beside it.
  const shown = squeeze(frontText);
  for (const op of operations) {
    assert.ok(frontText.includes(op.summary), `the page does not show "${op.summary}"`);
    const curl = (op['x-codeSamples'] ?? []).find((sample) => sample.label === 'curl');
    assert.ok(curl, `${op.method.toUpperCase()} ${op.route} has no curl example`);
    assert.ok(shown.includes(squeeze(curl.source)), `the page does not show:\n${curl.source}`);
  }
});
