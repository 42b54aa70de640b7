#!/usr/bin/env bash
# The Node package as a provider installs it: the committed JavaScript and declarations are what
# tsc makes of the TypeScript source, `npm pack` gives a tarball with both, and that tarball
# installs into an empty project where tsc type-checks a TypeScript consumer and the examples
# against the declarations. Both carry the project's version. tsc and Node's types come from the
# npm registry into a temporary folder; without the registry the test is skipped (77).
# Usage: package_test.sh SDK_NODE_DIR   (QV_PROJECT_VERSION in the environment)
set -euo pipefail
sdk=$(cd "$1" && pwd)
node=/usr/bin/node
npm=$(command -v npm || true)
work=$(mktemp -d /tmp/qv-sdk-npm-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The versions, before anything that needs the registry.
[ -n "${QV_PROJECT_VERSION:-}" ] || fail "QV_PROJECT_VERSION is not set (CTest sets it)"
pkg_version=$("$node" -p "require('$sdk/package.json').version")
[ "$pkg_version" = "$QV_PROJECT_VERSION" ] || fail "package.json has $pkg_version, the project $QV_PROJECT_VERSION"
lib_version=$(cd "$sdk" && "$node" --input-type=module -e "import('./dist/index.js').then(m => console.log(m.version))")
[ "$lib_version" = "$QV_PROJECT_VERSION" ] || fail "dist/index.js says $lib_version, the project $QV_PROJECT_VERSION"
src_version=$(sed -n 's/^export const version = "\(.*\)";$/\1/p' "$sdk/src/index.ts")
[ "$src_version" = "$QV_PROJECT_VERSION" ] || fail "src/index.ts says $src_version, the project $QV_PROJECT_VERSION"
echo "versions agree: $QV_PROJECT_VERSION"

if [ -z "$npm" ]; then echo "SKIP: npm is not installed"; exit 77; fi
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false
if ! timeout 300 "$npm" install --prefix "$work/tools" --no-save typescript@5 @types/node@20 \
    >"$work/npm-tools.log" 2>&1; then
  tail -n 5 "$work/npm-tools.log"
  echo "SKIP: the npm registry cannot be reached for typescript and @types/node"
  exit 77
fi
tsc="$work/tools/node_modules/.bin/tsc"
echo "tsc $("$tsc" --version)"

# The committed build is the source's.
"$tsc" -p "$sdk/tsconfig.json" --outDir "$work/dist" --typeRoots "$work/tools/node_modules/@types"
diff -r "$work/dist" "$sdk/dist" || fail "sdk/node/dist differs from what tsc makes of src/ (run tsc -p sdk/node)"
echo "dist/ is tsc's output of src/"

# The tarball holds the JavaScript and the declarations.
(cd "$work" && "$npm" pack "$sdk" --pack-destination "$work" >"$work/pack.log" 2>&1) || { cat "$work/pack.log"; fail "npm pack"; }
tarball=$(ls "$work"/qv-handler-*.tgz)
[ "$(basename "$tarball")" = "qv-handler-$QV_PROJECT_VERSION.tgz" ] || fail "tarball $(basename "$tarball")"
tar tzf "$tarball" >"$work/tarball.txt"
for f in package/package.json package/dist/index.js package/dist/index.d.ts package/dist/handler.d.ts \
         package/README.md package/examples/x-post.mjs; do
  grep -qx "$f" "$work/tarball.txt" || fail "$f is not in the tarball"
done

# An empty project installs it (no registry needed: the package has no dependencies) ...
consumer="$work/consumer"
mkdir -p "$consumer"
cd "$consumer"
echo '{"name":"consumer","version":"1.0.0","type":"module","private":true}' >package.json
"$npm" install --offline --no-save "$tarball" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "npm install of the tarball"; }
[ ! -e node_modules/.package-lock.json ] || ! grep -q '"node_modules/[^q]' node_modules/.package-lock.json ||
  fail "installing qv-handler brought other packages"
"$node" --input-type=module -e "import('qv-handler').then(m => { if (m.version !== '$QV_PROJECT_VERSION') process.exit(1); })" ||
  fail "the installed package does not load"

# ... and type-checks a TypeScript consumer and the examples against its declarations; the
# @ts-expect-error lines fail the check if the declarations were missing or too loose.
cp "$sdk"/examples/*.mjs .
cat >consumer.ts <<'TS'
import { FetchError, Handler, Secret, type Response, type Task } from "qv-handler";

const h = Handler.fromEnv({ QV_HANDLER_CONTROL_TOKEN: "0123456789abcdef0123" });
const key: Secret = Handler.secret("QV_API_KEY", { QV_API_KEY: "k" });
h.op("x.post.api.v1", async (task: Task, fetch) => {
  const r: Response = await fetch({ headers: [["Accept", "application/json"]], secret: [["X-Api-Key", key]] });
  const status: number = r.status;
  const body: Uint8Array = r.body;
  const path: string = r.proof.path;
  const secretLen: number = r.proof.secret_len;
  // @ts-expect-error a header value is text
  await fetch({ headers: [["Accept", 1]] });
  // @ts-expect-error public lists take no Secret
  await fetch({ headers: [["X-Api-Key", key]] });
  // @ts-expect-error the proof has no such member
  r.proof.nonexistent;
  return { status, size: body.length, path, secretLen, op: task.op };
});
// @ts-expect-error an op function takes the task and the fetch
h.op("y", (task: Task, fetch: Task) => 1);
const e = new FetchError("closed", "x");
const kind: string = e.kind;
const { port }: { port: number } = await h.serve();
console.log(kind, port);
TS
cat >tsconfig.json <<'JSON'
{
  "compilerOptions": {
    "target": "ES2022", "module": "NodeNext", "moduleResolution": "NodeNext", "strict": true,
    "noEmit": true, "allowJs": true, "checkJs": true, "skipLibCheck": false, "types": [],
    "typeRoots": []
  },
  "include": ["consumer.ts", "x-post.mjs", "balance.mjs"]
}
JSON
"$tsc" -p tsconfig.json || fail "the consumer or the examples do not type-check against the installed package"
echo "the packed tarball installs into an empty project and type-checks there"
