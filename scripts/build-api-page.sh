#!/usr/bin/env bash
# Builds the API reference, docs/openapi.yaml, into one self-contained HTML page (the page's
# scripts inlined, so that it renders with no network), with the repo's pinned Redocly CLI.
# Usage: build-api-page.sh OUTPUT_HTML   (`make docs` writes docs/api.html)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "$1")
"$root/tests/docs/npm-deps.sh"
cd "$root"
# No usage reports and no update check: the tool runs offline here.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The pinned CLI (the line that runs on Debian 12's Node.js) writes a page that loads the
# renderer's script from a content network, so the script tag is replaced by the same bundle
# from node_modules, and the web font is left out: the page then needs no network at all.
# Each operation's curl example, which carries the request body, is its first sample.
if ! node_modules/.bin/redocly build-docs docs/openapi.yaml --disableGoogleFont --theme.openapi.hideRequestPayloadSample=true \
  --output "$out.tmp" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
node - "$out.tmp" "$out" <<'JS'
const fs = require('fs');
const [page, out] = process.argv.slice(2);
const html = fs.readFileSync(page, 'utf8');
const version = require(process.cwd() + '/node_modules/redoc/package.json').version;
const tag = new RegExp('<script src="https://[^"]*/redoc/v' + version.replace(/\./g, '\\.') +
                       '/bundles/redoc\\.standalone\\.js"> *</script>', 'g');
const found = html.match(tag) || [];
if (found.length !== 1) {
  console.error(`build-api-page: expected one script tag of the renderer ${version}, found ${found.length}`);
  process.exit(1);
}
// "</script" inside the bundle would end the inline element early.
const bundle = fs.readFileSync('node_modules/redoc/bundles/redoc.standalone.js', 'utf8')
                   .replace(/<\/script/gi, '<\\/script');
fs.writeFileSync(out, html.replace(tag, () => `<script>${bundle}</script>`));
fs.unlinkSync(page);
JS
echo "built $out"
