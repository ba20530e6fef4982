#!/usr/bin/env bash
# brisel serve through plain curl: every endpoint, the API key, each kind of bad input (a 4xx
# in the common error shape, and the server goes on), streaming, a client that leaves
# mid-stream, and a full queue. Needs BRISEL_PROGRAM and BRISEL_SOURCE_DIR.
set -uo pipefail
program=${BRISEL_PROGRAM:?} examples=${BRISEL_SOURCE_DIR:?}/examples
work=$(mktemp -d)
key=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
# --queue 0: a request that arrives while another runs is turned away, which the last case uses.
"$program" serve --port 0 --api-key "$key" --queue 0 >"$work/out" 2>"$work/err" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q 'http://' "$work/out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/out")
[ -n "$port" ] || { echo "server did not start"; cat "$work/err"; exit 1; }
url=http://127.0.0.1:$port
failed=0 passed=0
json="Content-Type: application/json"

tools=$(python3 -c 'import json,sys; print(json.dumps([{"type":"function","function":d} for d in json.load(open(sys.argv[1]))]))' "$examples/smart_home.json")
user='{"role":"user","content":"turn off the hall lights"}'
call_body="{\"messages\":[$user],\"tools\":$tools}"
# The assistant's answer to call_body, as a client sends it back.
answer=$(curl -s -H "Authorization: Bearer $key" -H "$json" "$url/v1/chat/completions" -d "$call_body" |
  python3 -c 'import json,sys; m=json.load(sys.stdin)["choices"][0]["message"]; m.pop("brisel"); print(json.dumps(m))')
call_id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["tool_calls"][0]["id"])' "$answer")
result_body="{\"messages\":[$user,$answer,{\"role\":\"tool\",\"tool_call_id\":\"$call_id\",\"content\":\"{\\\"status\\\":\\\"ok\\\"}\"}],\"tools\":$tools}"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$work/big.json"

# name | expected status | text the answer must hold | path | body (none for GET; @FILE reads one)
cases=(
  "health|200|\"status\":\"ok\"|/health|"
  "models|200|\"id\":\"default\"|/v1/models|"
  "tool call|200|\"finish_reason\":\"tool_calls\"|/v1/chat/completions|$call_body"
  "tool result extends the conversation|200|\"turns_run\":1|/v1/chat/completions|$result_body"
  "tool_choice none withholds calls|200|\"withheld_calls\":[{\"name\":\"set_light\"|/v1/chat/completions|{\"messages\":[$user],\"tools\":$tools,\"tool_choice\":\"none\"}"
  "named tool_choice|200|\"name\":\"set_light\"|/v1/chat/completions|{\"messages\":[$user],\"tools\":$tools,\"tool_choice\":{\"type\":\"function\",\"function\":{\"name\":\"set_light\"}}}"
  "budget exhausted|200|\"finish_reason\":\"length\"|/v1/chat/completions|{\"messages\":[$user],\"tools\":$tools,\"max_tokens\":3}"
  "stream|200|data: [DONE]|/v1/chat/completions|{\"messages\":[$user],\"tools\":$tools,\"stream\":true}"
  "malformed JSON|400|\"code\":\"invalid_json\"|/v1/chat/completions|{\"messages\":["
  "body not an object|400|\"code\":\"invalid_type\"|/v1/chat/completions|[1,2]"
  "messages of the wrong type|400|\"param\":\"messages\"|/v1/chat/completions|{\"messages\":\"hello\"}"
  "content of the wrong type|400|\"param\":\"messages[0].content\"|/v1/chat/completions|{\"messages\":[{\"role\":\"user\",\"content\":7}]}"
  "stream of the wrong type|400|\"param\":\"stream\"|/v1/chat/completions|{\"messages\":[$user],\"stream\":\"yes\"}"
  "max_tokens not a count|400|\"param\":\"max_tokens\"|/v1/chat/completions|{\"messages\":[$user],\"max_tokens\":-1}"
  "unknown role|400|\"code\":\"unknown_role\"|/v1/chat/completions|{\"messages\":[{\"role\":\"robot\",\"content\":\"hi\"}]}"
  "tool result without a pending call|400|\"code\":\"no_pending_call\"|/v1/chat/completions|{\"messages\":[$user,{\"role\":\"tool\",\"tool_call_id\":\"call_x\",\"content\":\"{}\"}]}"
  "tool_choice naming an undeclared function|400|\"code\":\"undeclared_tool\"|/v1/chat/completions|{\"messages\":[$user],\"tools\":$tools,\"tool_choice\":{\"type\":\"function\",\"function\":{\"name\":\"fly\"}}}"
  "tools not an array|400|tools must be a JSON array|/v1/chat/completions|{\"messages\":[$user],\"tools\":{\"name\":\"x\"}}"
  "a declaration without a name|400|tools[1] has no \\\"name\\\"|/v1/chat/completions|{\"messages\":[$user],\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"a\"}},{\"type\":\"function\",\"function\":{}}]}"
  "nothing to answer|400|\"code\":\"nothing_to_answer\"|/v1/chat/completions|{\"messages\":[$user,{\"role\":\"assistant\",\"content\":\"ok\"}]}"
  "body over the limit|413|\"code\":\"request_too_large\"|/v1/chat/completions|@$work/big.json"
  "unknown endpoint|404|\"type\":\"not_found_error\"|/v2/anything|"
)
check() {  # name, expected status, expected text, actual status, body
  if [ "$4" = "$2" ] && [[ "$5" == *"$3"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: status $4 (expected $2): ${5:0:400}"
  fi
}
for c in "${cases[@]}"; do
  IFS='|' read -r name status text path data <<<"$c"
  extra=()
  [ -n "$data" ] && extra=(--data-binary "$data")
  body=$(curl -s -w '\n%{http_code}' -H "Authorization: Bearer $key" -H "$json" "$url$path" "${extra[@]}")
  check "$name" "$status" "$text" "${body##*$'\n'}" "${body%$'\n'*}"
done

# The key: missing, wrong, or right but under another scheme.
for auth in "" "Authorization: Bearer ${key}0" "Authorization: Basic $key"; do
  body=$(curl -s -w '\n%{http_code}' ${auth:+-H "$auth"} "$url/health")
  check "refused key '${auth%% *}'" 401 '"code":"invalid_api_key"' "${body##*$'\n'}" "${body%$'\n'*}"
done

# A client that reads one byte of a stream and leaves; the next request is served as usual.
curl -s -N -H "Authorization: Bearer $key" -H "$json" "$url/v1/chat/completions" \
  -d "{\"messages\":[$user],\"tools\":$tools,\"stream\":true}" | head -c 1 >/dev/null
body=$(curl -s -w '\n%{http_code}' -H "Authorization: Bearer $key" -H "$json" "$url/v1/chat/completions" -d "$call_body")
check "served after a client left mid-stream" 200 '"finish_reason":"tool_calls"' "${body##*$'\n'}" "${body%$'\n'*}"

# A full queue: while a long replay (250 turns) runs, another request gets 503 with
# Retry-After.
long=$(python3 -c 'import json,sys; print(json.dumps({"messages": [{"role": "user", "content": "turn off the hall lights"}] * 250, "tools": json.loads(sys.argv[1])}))' "$tools")
curl -s -o /dev/null -H "Authorization: Bearer $key" -H "$json" "$url/v1/chat/completions" -d "$long" &
long_client=$!
sleep 0.5
headers=$(curl -s -D - -o "$work/busy" -H "Authorization: Bearer $key" -H "$json" "$url/v1/chat/completions" -d "$call_body")
status=$(sed -n '1s/^HTTP[^ ]* \([0-9]*\).*/\1/p' <<<"$headers")
grep -qi '^Retry-After: ' <<<"$headers" || status="$status without Retry-After"
check "full queue" 503 '"code":"queue_full"' "$status" "$(cat "$work/busy")"
# The replay runs on until the server ends; nothing below needs the engine.
kill $long_client 2>/dev/null

body=$(curl -s -w '\n%{http_code}' -H "Authorization: Bearer $key" "$url/health")
check "alive at the end" 200 ok "${body##*$'\n'}" "${body%$'\n'*}"
if grep -q "$key" "$work/out" "$work/err"; then
  failed=$((failed + 1))
  echo "FAIL the server's output shows the API key"
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
